/*
 * Builds the list of start-up warnings from a loaded configuration: ExposedSettings checks the
 * Base and Mqtt sections, skipping a check whose section is absent, and returns one text per
 * exposed setting, and WarnExposedSettings logs each of those texts as one warning line.
 */
#include "commands/exposure.h"

#include <fmt/format.h>

namespace oska::commands {
namespace {

// The transports that carry the connection, password included, unencrypted.
bool PlainTransport(const std::string& transport) {
  return transport.empty() || transport == "tcp" || transport == "mqtt" || transport == "ws";
}

}  // namespace

std::vector<std::string> ExposedSettings(const config::AgentConfig& config) {
  std::vector<std::string> out;
  if (config.Base && !config.Base->CipherEnable) {
    out.push_back(fmt::format(
        "cipher_enable is false: every client that may publish on agent/{} runs tasks as root "
        "on this host",
        config.Base->UUID));
  }
  // The transport is only judged when a password is set; an empty transport counts as plain and
  // the text names it tcp.
  if (config.Mqtt && !config.Mqtt->PassWord.empty() && PlainTransport(config.Mqtt->Transport)) {
    out.push_back(
        fmt::format("mqtt_transport {} is not encrypted: the broker password travels in the clear",
                    config.Mqtt->Transport.empty() ? std::string("tcp") : config.Mqtt->Transport));
  }
  if (config.Base && config.Base->AllowPlainHttpDownloads) {
    out.push_back(
        "allow_plain_http_downloads is true: templates, packages and installers may come over "
        "plain HTTP, and anyone on the path can replace what runs as root");
  }
  return out;
}

void WarnExposedSettings(const config::AgentConfig& config, const log::Logger& logger) {
  for (const auto& text : ExposedSettings(config)) logger.Warn(text);
}

}  // namespace oska::commands
