/*
 * Gives the agent configuration records their printable forms and guards each Base's client IP
 * with one process-wide mutex, so the IP can be read and replaced while other threads hold the
 * same Base. Snapshots copy under that mutex to get a consistent value.
 */
#include "config/options.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/paths.h"

namespace oska::config {

namespace {

template <class T>
std::string OrNil(const std::shared_ptr<T>& p) {
  // A missing section prints as <nil> instead of being dereferenced.
  return p ? p->String() : "<nil>";
}

// Guards client_ip of every shared Base; held only for the copy of one string.
base::Mutex& ClientIPMutex() {
  static base::Mutex mu;
  return mu;
}

}  // namespace

std::string LoadClientIP(const Base& base) {
  base::MutexLock lock(ClientIPMutex());
  return base.ClientIP;
}

void StoreClientIP(Base& base, std::string ip) {
  base::MutexLock lock(ClientIPMutex());
  base.ClientIP = std::move(ip);
}

Base SnapshotBase(const Base& base) {
  base::MutexLock lock(ClientIPMutex());
  // The whole record is copied while the lock is held, so ClientIP cannot change mid-copy.
  return base;
}

AgentConfig SnapshotConfig(const AgentConfig& cfg) {
  // The copy shares the Mqtt, Log and Db records with cfg; only Base gets its own object, so its
  // ClientIP can change without touching the original.
  AgentConfig copy = cfg;
  if (cfg.Base) copy.Base = std::make_shared<config::Base>(SnapshotBase(*cfg.Base));
  return copy;
}

std::string Base::String() const {
  // ClientIP is read through LoadClientIP so that formatting takes the lock like any other reader.
  return fmt::format(
      "Base{{Version: {}, UUID: {}, ClientIP: {}, ServerIP: {}, Timeout: {}, CipherEnable: {}, "
      "RetryInterval: {}, RetryMaxTimes: {}}}",
      Version, UUID, LoadClientIP(*this), ServerIP, Timeout, CipherEnable, RetryInterval,
      RetryMaxTimes);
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
