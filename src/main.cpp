#include <malloc.h>

#include <csignal>

#include "commands/commands.h"
#include "process/roles.h"

int main(int argc, char** argv) {
  // One malloc arena for the whole process. The allocator would otherwise give threads that meet
  // on its lock arenas of their own, each keeping its freed pages resident: about 0.7 MiB of an
  // idle agent, whose threads mostly wait and allocate little.
  mallopt(M_ARENA_MAX, 1);
  // Started again by itself under a role name, the program runs that role and nothing else.
  if (auto code = oska::process::RegisterAgentProcess(argc, argv)) return *code;
  // A closed standard output (a stopped pager, a gone terminal) must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  return oska::commands::Execute(argc, argv);
}
