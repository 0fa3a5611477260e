#include "config/options.h"

#include <fmt/format.h>

#include "base/paths.h"

namespace oska::config {

namespace {

template <class T>
std::string OrNil(const std::shared_ptr<T>& p) {
  return p ? p->String() : "<nil>";
}

}  // namespace

std::string Base::String() const {
  return fmt::format(
      "Base{{Version: {}, UUID: {}, ClientIP: {}, ServerIP: {}, Timeout: {}, CipherEnable: {}, "
      "RetryInterval: {}, RetryMaxTimes: {}}}",
      Version, UUID, ClientIP, ServerIP, Timeout, CipherEnable, RetryInterval, RetryMaxTimes);
}

std::string Mqtt::String() const {
  // uint8_t fields are widened so that they print as numbers, not characters.
  return fmt::format(
      "Mqtt{{SubQos: {}, PubQos: {}, Retain: {}, Host: {}, Port: {}, Protocol: {}, Transport: {}, "
      "KeepAlive: {}, CleanStart: {}, SExpInterval: {}, ShadingMTU: {}, MsgMaxSize: {}, "
      "ReturnTopic: {}}}",
      unsigned{SubQos}, unsigned{PubQos}, Retain, Host, Port, unsigned{Protocol}, Transport,
      KeepAlive, CleanStart, SExpInterval, ShadingMTU, MsgMaxSize, ReturnTopic);
}

std::string Log::String() const {
  return fmt::format(
      "Log{{Level: {}, AgentLogPath: {}, MaxSize: {}, MaxBackups: {}, MaxAge: {}, Compress: {}, "
      "ReportCaller: {}}}",
      Level, AgentLogPath, MaxSize, MaxBackups, MaxAge, Compress, ReportCaller);
}

std::string Db::String() const { return fmt::format("Db{{Path: {}}}", Path); }

std::string AgentConfig::String() const {
  return fmt::format("AgentConfig{{Base: {}, Mqtt: {}, Log: {}, Db: {}}}", OrNil(Base), OrNil(Mqtt),
                     OrNil(Log), OrNil(Db));
}

std::string AgentOptions::String() const {
  return fmt::format("AgentOptions{{Config: {}, AgentConfig: {}}}", Config, OrNil(AgentConfig));
}

std::string DefaultConfigPath() { return base::AgentPath("etc/agent.yaml").string(); }

}  // namespace oska::config
