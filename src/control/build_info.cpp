/*
 * Reports the build's version, its commit and the versions of the linked libraries, and formats
 * them into the version text. The agent version and commit come from macros that the build must
 * define; the #error checks stop compilation without them.
 */
#include "control/build_info.h"

#include <MQTTAsync.h>
#include <fmt/format.h>
#include <leveldb/db.h>
#include <mqtt/async_client.h>
#include <openssl/crypto.h>

#include <cstring>

#ifndef OSKA_AGENT_VERSION
#error "OSKA_AGENT_VERSION is set by the build"
#endif
#ifndef OSKA_BUILD_COMMIT
#error "OSKA_BUILD_COMMIT is set by the build"
#endif

namespace oska::control {

namespace {

// The Paho C library reports its version as one of its name/value pairs.
std::string PahoCVersion() {
  // Walks the name/value array until it reaches an entry with a null name. It returns the value of
  // the entry named Version, or "unknown" when there is none.
  for (const MQTTAsync_nameValue* p = MQTTAsync_getVersionInfo();
       p != nullptr && p->name != nullptr; ++p) {
    if (std::strcmp(p->name, "Version") == 0 && p->value != nullptr) return p->value;
  }
  return "unknown";
}

// Paho C++ has its version only as a number in its headers: 0xMMmmrrbb.
std::string PahoCppVersion() {
  const std::uint32_t v = ::mqtt::VERSION;
  // Keeps the top three bytes and drops the lowest. For example, 0x01030200 gives "1.3.2".
  return fmt::format("{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff);
}

}  // namespace

std::string AgentVersion() { return OSKA_AGENT_VERSION; }

std::string BuildCommit() { return OSKA_BUILD_COMMIT; }

std::vector<std::pair<std::string, std::string>> LibraryVersions() {
  return {
      {"OpenSSL", OpenSSL_version(OPENSSL_VERSION)},
      {"Paho MQTT C", PahoCVersion()},
      {"Paho MQTT C++", PahoCppVersion()},
      {"LevelDB", fmt::format("{}.{}", leveldb::kMajorVersion, leveldb::kMinorVersion)},
  };
}

std::string VersionText() {
  std::string text = fmt::format("oska-agent {}\ncommit: {}\n", AgentVersion(), BuildCommit());
  for (const auto& [name, version] : LibraryVersions()) {
    text += fmt::format("{}: {}\n", name, version);
  }
  return text;
}

}  // namespace oska::control
