/*
 * Builds the configuration that the template command writes: every section is allocated, and each
 * key gets either a placeholder text or a working value. ValidateConfig builds this same record
 * and reports any field that still equals its placeholder, so changing a placeholder text here
 * changes what counts as unset.
 */
#include "config/template.h"

#include <memory>

namespace oska::config {

AgentConfig TemplateConfig() {
  AgentConfig cfg;
  cfg.Base = std::make_shared<config::Base>();
  cfg.Base->Version = "agent_version_value";
  cfg.Base->UUID = "agent_uuid_value";
  cfg.Base->ClientIP = "client_ip_value";
  cfg.Base->ServerIP = "server_ip_value";

  cfg.Mqtt = std::make_shared<config::Mqtt>();
  cfg.Mqtt->SubQos = 1;
  cfg.Mqtt->PubQos = 1;
  cfg.Mqtt->Retain = true;
  cfg.Mqtt->Host = "mqtt_host_value";
  cfg.Mqtt->Port = "mqtt_port_value";
  cfg.Mqtt->Protocol = 5;
  cfg.Mqtt->Transport = "tcp";
  cfg.Mqtt->KeepAlive = 60;
  // Fields not set here, such as CleanStart and Base's numeric and boolean fields, keep their zero
  // defaults.
  cfg.Mqtt->SExpInterval = 150;
  cfg.Mqtt->ShadingMTU = 750000;
  cfg.Mqtt->MsgMaxSize = 7500000;
  cfg.Mqtt->ReturnTopic = "agent-return-topic";
  cfg.Mqtt->UserName = "mqtt_username_value";
  cfg.Mqtt->PassWord = "mqtt_password_value";

  cfg.Log = std::make_shared<config::Log>();
  cfg.Log->Level = 5;
  cfg.Log->AgentLogPath = "/opt/oska-agent/var/log/logs/oska-agent.log";
  cfg.Log->MaxSize = 100;
  cfg.Log->MaxBackups = 10;
  cfg.Log->MaxAge = 7;
  cfg.Log->Compress = true;
  cfg.Log->ReportCaller = true;

  cfg.Db = std::make_shared<config::Db>();
  cfg.Db->Path = "/opt/oska-agent/var/db";
  return cfg;
}

}  // namespace oska::config
