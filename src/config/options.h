// The agent's configuration: agent.yaml, loaded once per process into AgentConfig.
// Field names follow the file's sections; a section missing from the file stays null.
//
// The loaded record is shared by reference and not locked: it is written only by the client
// address check (one text field, base.client_ip).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace oska::config {

struct Base {
  std::string Version;              // agent_version
  std::string UUID;                 // agent_uuid
  std::string ClientIP;             // client_ip
  std::string ServerIP;             // server_ip
  std::uint16_t Timeout = 0;        // timeout (left out of written files when 0)
  bool CipherEnable = false;        // cipher_enable
  std::uint64_t RetryInterval = 0;  // retry_msg_time (left out when 0)
  std::uint16_t RetryMaxTimes = 0;  // retry_msg_max_times (left out when 0)

  std::string String() const;
};

struct Mqtt {
  std::uint8_t SubQos = 0;         // sub_qos
  std::uint8_t PubQos = 0;         // pub_qos
  bool Retain = false;             // retain
  std::string Host;                // mqtt_host
  std::string Port;                // mqtt_port
  std::uint8_t Protocol = 0;       // mqtt_protocol
  std::string Transport;           // mqtt_transport
  std::uint16_t KeepAlive = 0;     // mqtt_keepalive
  bool CleanStart = false;         // mqtt_clean_start
  std::uint64_t SExpInterval = 0;  // mqtt_session_expiry_inteval
  std::uint64_t ShadingMTU = 0;    // shading_mtu
  std::uint32_t MsgMaxSize = 0;    // msg_max_size
  std::string ReturnTopic;         // mqtt_return_topic
  std::string UserName;            // user_name
  std::string PassWord;            // pass_word (encrypted with the payload cipher)

  // Leaves out the credentials.
  std::string String() const;
};

struct Log {
  std::uint32_t Level = 0;      // log_level
  std::string AgentLogPath;     // agent_log_path
  std::int64_t MaxSize = 0;     // maxsize (megabytes)
  std::int64_t MaxBackups = 0;  // maxbackups
  std::int64_t MaxAge = 0;      // maxage (days)
  bool Compress = false;        // compress
  bool ReportCaller = false;    // report_caller

  std::string String() const;
};

struct Db {
  std::string Path;  // path

  std::string String() const;
};

struct AgentConfig {
  std::shared_ptr<config::Base> Base;
  std::shared_ptr<config::Mqtt> Mqtt;
  std::shared_ptr<config::Log> Log;
  std::shared_ptr<config::Db> Db;

  std::string String() const;
};

struct AgentOptions {
  std::string Config;  // the file path
  std::shared_ptr<config::AgentConfig> AgentConfig;

  std::string String() const;
};

// "/opt/oska-agent/etc/agent.yaml" under the current install root.
std::string DefaultConfigPath();

}  // namespace oska::config
