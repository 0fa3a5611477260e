// Temporary configuration files for the loader and watch tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped.h"

namespace oska::config::testing {

using oska::testing::TempDir;

// Writes in place: the same file, truncated and rewritten.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Replaces the file the way editors do: a new file renamed over the old one.
inline void ReplaceFile(const std::string& path, const std::string& text) {
  WriteFile(path + ".swp", text);
  std::filesystem::rename(path + ".swp", path);
}

inline std::string FullConfig(const std::string& client_ip = "10.0.0.1") {
  return "base:\n  agent_uuid: u-1\n  client_ip: " + client_ip +
         "\n  server_ip: 127.0.0.1:8443\nmqtt:\n  mqtt_host: 127.0.0.1\n  mqtt_port: \"1883\"\n"
         "log:\n  log_level: 4\ndb:\n  path: /var/db\n";
}

}  // namespace oska::config::testing
