// The agent's configuration: agent.yaml, loaded once per process into AgentConfig.
// Field names follow the file's sections; a section missing from the file stays null.
//
// The loaded record is shared by reference. Its one changing field is base.client_ip, which the
// client address check rewrites while the heartbeat, the run loop and handlers read it: that
// field of a shared record is read and written only through LoadClientIP and StoreClientIP (and
// a shared Base copied only with SnapshotBase), under one process-wide lock. Everything else is
// written once, before the record is shared.
//
// Every record lists its fields once, in file order, in a static YamlFields(self, visit):
//
//   visit("FieldName", self.Field, "yaml_key[,omitempty|inline|flow]" [, R"(name:"value" ...)"]);
//
// The yaml key (or "-" to skip the field) drives both the loader and the YAML writer, so the key
// names live only here. The optional fourth text holds named tags such as a comment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace oska::config {

struct Base {
  std::string Version;
  std::string UUID;
  std::string ClientIP;
  std::string ServerIP;
  std::uint16_t Timeout = 0;  // left out of written files when 0
  bool CipherEnable = false;
  std::uint64_t RetryInterval = 0;  // left out when 0
  std::uint16_t RetryMaxTimes = 0;  // left out when 0
  // Whether files the agent runs or installs may come over plain HTTP; left out when false.
  bool AllowPlainHttpDownloads = false;
  // Seconds without a byte that end a download attempt; 0 (left out): the agent's default.
  std::uint16_t DownloadStallSeconds = 0;

  std::string String() const;

  template <class Self, class Visit>
  static void YamlFields(Self& self, Visit&& visit) {
    visit("Version", self.Version, "agent_version");
    visit("UUID", self.UUID, "agent_uuid");
    visit("ClientIP", self.ClientIP, "client_ip");
    visit("ServerIP", self.ServerIP, "server_ip");
    visit("Timeout", self.Timeout, "timeout,omitempty");
    visit("CipherEnable", self.CipherEnable, "cipher_enable");
    visit("RetryInterval", self.RetryInterval, "retry_msg_time,omitempty");
    visit("RetryMaxTimes", self.RetryMaxTimes, "retry_msg_max_times,omitempty");
    visit("AllowPlainHttpDownloads", self.AllowPlainHttpDownloads,
          "allow_plain_http_downloads,omitempty");
    visit("DownloadStallSeconds", self.DownloadStallSeconds, "download_stall_seconds,omitempty");
  }
};

struct Mqtt {
  std::uint8_t SubQos = 0;
  std::uint8_t PubQos = 0;
  bool Retain = false;
  std::string Host;
  std::string Port;
  std::uint8_t Protocol = 0;
  std::string Transport;
  std::uint16_t KeepAlive = 0;
  bool CleanStart = false;
  std::uint64_t SExpInterval = 0;
  std::uint64_t ShadingMTU = 0;
  std::uint32_t MsgMaxSize = 0;
  std::string ReturnTopic;
  std::string UserName;
  std::string PassWord;  // encrypted with the payload cipher

  // Leaves out the credentials.
  std::string String() const;

  template <class Self, class Visit>
  static void YamlFields(Self& self, Visit&& visit) {
    visit("SubQos", self.SubQos, "sub_qos");
    visit("PubQos", self.PubQos, "pub_qos");
    visit("Retain", self.Retain, "retain");
    visit("Host", self.Host, "mqtt_host");
    visit("Port", self.Port, "mqtt_port");
    visit("Protocol", self.Protocol, "mqtt_protocol");
    visit("Transport", self.Transport, "mqtt_transport");
    visit("KeepAlive", self.KeepAlive, "mqtt_keepalive");
    visit("CleanStart", self.CleanStart, "mqtt_clean_start");
    visit("SExpInterval", self.SExpInterval, "mqtt_session_expiry_inteval");
    visit("ShadingMTU", self.ShadingMTU, "shading_mtu");
    visit("MsgMaxSize", self.MsgMaxSize, "msg_max_size");
    visit("ReturnTopic", self.ReturnTopic, "mqtt_return_topic");
    visit("UserName", self.UserName, "user_name");
    visit("PassWord", self.PassWord, "pass_word");
  }
};

struct Log {
  std::uint32_t Level = 0;
  std::string AgentLogPath;
  std::int64_t MaxSize = 0;  // megabytes
  std::int64_t MaxBackups = 0;
  std::int64_t MaxAge = 0;  // days
  bool Compress = false;
  bool ReportCaller = false;

  std::string String() const;

  template <class Self, class Visit>
  static void YamlFields(Self& self, Visit&& visit) {
    visit("Level", self.Level, "log_level");
    visit("AgentLogPath", self.AgentLogPath, "agent_log_path");
    visit("MaxSize", self.MaxSize, "maxsize");
    visit("MaxBackups", self.MaxBackups, "maxbackups");
    visit("MaxAge", self.MaxAge, "maxage");
    visit("Compress", self.Compress, "compress");
    visit("ReportCaller", self.ReportCaller, "report_caller");
  }
};

struct Db {
  std::string Path;

  std::string String() const;

  template <class Self, class Visit>
  static void YamlFields(Self& self, Visit&& visit) {
    visit("Path", self.Path, "path");
  }
};

struct AgentConfig {
  std::shared_ptr<config::Base> Base;
  std::shared_ptr<config::Mqtt> Mqtt;
  std::shared_ptr<config::Log> Log;
  std::shared_ptr<config::Db> Db;

  std::string String() const;

  template <class Self, class Visit>
  static void YamlFields(Self& self, Visit&& visit) {
    visit("Base", self.Base, "base");
    visit("Mqtt", self.Mqtt, "mqtt");
    visit("Log", self.Log, "log");
    visit("Db", self.Db, "db");
  }
};

struct AgentOptions {
  std::string Config;  // the file path
  std::shared_ptr<config::AgentConfig> AgentConfig;

  std::string String() const;
};

// client_ip of a Base that other threads may be reading or writing.
std::string LoadClientIP(const Base& base);
void StoreClientIP(Base& base, std::string ip);
// A copy of such a Base, its client_ip read under the lock.
Base SnapshotBase(const Base& base);
// A copy of the configuration whose Base is a snapshot (the other sections are shared).
AgentConfig SnapshotConfig(const AgentConfig& cfg);

// "/opt/oska-agent/etc/agent.yaml" under the current install root.
std::string DefaultConfigPath();

}  // namespace oska::config
