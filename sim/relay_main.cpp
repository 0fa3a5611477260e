// oska-relay: the loopback relay of relay.h as a program, for the soak and for tests that need
// a broker path which delays traffic or hands the client what its broker would not.
//
//   oska-relay --to PORT [--listen PORT] [--max-delay-ms N] [--seed N] [--inject-file FILE]
//
// Prints "listening PORT" once it accepts connections. With --inject-file, each SIGUSR1 sends
// the file's bytes (read at that moment) to every connected client between two broker packets.
// SIGTERM or SIGINT ends it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "relay.h"

namespace {

int Usage() {
  std::cerr << "usage: oska-relay --to PORT [--listen PORT] [--max-delay-ms N] [--seed N] "
               "[--inject-file FILE]\n";
  return 2;
}

bool Number(const char* text, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  oska::sim::RelayOptions options;
  std::string inject_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    long n = 0;
    if (arg == "--inject-file") {
      inject_file = value;
      continue;
    }
    if (!Number(value, n)) return Usage();
    if (arg == "--to") {
      options.upstream_port = static_cast<int>(n);
    } else if (arg == "--listen") {
      options.listen_port = static_cast<int>(n);
    } else if (arg == "--max-delay-ms") {
      options.max_delay = std::chrono::milliseconds(n);
    } else if (arg == "--seed") {
      options.seed = static_cast<std::uint64_t>(n);
    } else {
      return Usage();
    }
  }
  if (options.upstream_port <= 0) return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the relay's threads inherit the mask

  auto relay = oska::sim::Relay::Start(options);
  if (!relay.ok()) {
    std::cerr << "oska-relay: " << relay.error().text() << "\n";
    return 1;
  }
  std::cout << "listening " << (*relay)->port() << std::endl;
  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    if (inject_file.empty()) continue;
    std::ifstream in(inject_file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!(*relay)->InjectToClient(std::move(bytes).str())) {
      std::cerr << "oska-relay: no connection to inject into\n";
    }
  }
  return 0;
}
