// The peak resident size of a process, for tests that bound what an input costs in memory.
#pragma once

#include <fstream>
#include <string>

namespace oska::testing {

// The peak resident size in bytes (VmHWM) of the process whose /proc directory is `proc`
// ("/proc/self" or "/proc/<pid>"), or -1; `reset` first restarts the count at the present size.
inline long PeakResidentBytes(const std::string& proc, bool reset) {
  if (reset) std::ofstream(proc + "/clear_refs") << "5";
  std::ifstream status(proc + "/status");
  std::string key;
  long kb = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kb;
      return kb * 1024;
    }
    std::getline(status, key);
  }
  return -1;
}

}  // namespace oska::testing
