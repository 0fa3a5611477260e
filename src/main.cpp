#include <csignal>

#include "commands/commands.h"
#include "process/roles.h"

int main(int argc, char** argv) {
  // Started again by itself under a role name, the program runs that role and nothing else.
  if (auto code = oska::process::RegisterAgentProcess(argc, argv)) return *code;
  // A closed standard output (a stopped pager, a gone terminal) must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  return oska::commands::Execute(argc, argv);
}
