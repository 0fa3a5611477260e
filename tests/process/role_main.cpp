// A stand-in for the agent's main: registers the roles first, then "starts normally" by
// printing a marker, so that a test can tell the two ways apart.
#include <cstdio>

#include "process/roles.h"

int main(int argc, char** argv) {
  if (auto code = oska::process::RegisterAgentProcess(argc, argv)) return *code;
  std::printf("normal start with %d arguments\n", argc - 1);
  return 42;
}
