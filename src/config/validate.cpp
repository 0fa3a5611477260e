/*
 * Checks a decoded configuration and collects every problem instead of stopping at the first.
 * ValidateConfigFile reads the file, decodes it and passes the result to ValidateConfig. A read or
 * decode failure ends early with that one problem and no field checks. ValidateConfig compares
 * fields against TemplateConfig to find untouched placeholders, and checks emptiness and ranges
 * section by section.
 */
#include "config/validate.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/input_file.h"
#include "config/template.h"

namespace oska::config {

namespace {

// Accepts only a whole decimal number from 1 to 65535. For example, "1883" passes, while "0",
// "70000", "" and "1883x" fail; the last fails because from_chars stops before the end of the
// text.
bool IsPort(std::string_view text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && value >= 1 && value <= 65535;
}

// The empty scheme is in the list, so an unset transport passes validation.
bool IsKnownScheme(std::string_view scheme) {
  for (std::string_view known :
       {"", "mqtt", "tcp", "ssl", "tls", "mqtts", "tcps", "mqtt+ssl", "ws", "wss"}) {
    if (scheme == known) return true;
  }
  return false;
}

}  // namespace

std::string ConfigProblem::Text() const {
  if (key.empty()) return file + ": " + what;
  return file + ": " + key + ": " + what;
}

std::vector<ConfigProblem> ValidateConfig(const std::string& path, const AgentConfig& cfg) {
  std::vector<ConfigProblem> out;
  auto add = [&](std::string key, std::string what) {
    out.push_back({path, std::move(key), std::move(what)});
  };
  const AgentConfig tmpl = TemplateConfig();
  // Reports the key when its value still equals the template's, and returns whether it did, so a
  // caller can skip further checks on that field.
  auto placeholder = [&](const std::string& key, const std::string& value,
                         const std::string& template_value) {
    if (value == template_value) {
      add(key, "still the template's placeholder \"" + value + "\"; set the real value");
      return true;
    }
    return false;
  };

  // A missing section is reported under its bare name, and the checks for that section below are
  // skipped by their null tests.
  for (const auto& [name, present] : {std::pair<const char*, bool>{"base", cfg.Base != nullptr},
                                      {"mqtt", cfg.Mqtt != nullptr},
                                      {"log", cfg.Log != nullptr},
                                      {"db", cfg.Db != nullptr}}) {
    if (!present) add(name, "section missing");
  }

  if (const Base* b = cfg.Base.get()) {
    // client_ip may be rewritten by other threads on a shared record, so it is read once under the
    // lock instead of directly.
    const std::string client_ip = LoadClientIP(*b);
    placeholder("base.agent_version", b->Version, tmpl.Base->Version);
    // An empty UUID is reported on its own, and the placeholder test runs only on a non-empty
    // value, so this field gives at most one problem.
    if (b->UUID.empty()) {
      add("base.agent_uuid",
          "empty; the agent would connect under a generated client ID that the server does not "
          "know, and no task would reach it");
    } else {
      placeholder("base.agent_uuid", b->UUID, tmpl.Base->UUID);
    }
    placeholder("base.client_ip", client_ip, tmpl.Base->ClientIP);
    if (b->ServerIP.empty()) {
      add("base.server_ip", "empty; heartbeats and downloads need the server's address");
    } else {
      placeholder("base.server_ip", b->ServerIP, tmpl.Base->ServerIP);
    }
  }

  if (const Mqtt* m = cfg.Mqtt.get()) {
    if (m->Host.empty()) {
      add("mqtt.mqtt_host", "empty; the broker's host name or address is needed");
    } else {
      placeholder("mqtt.mqtt_host", m->Host, tmpl.Mqtt->Host);
    }
    // The placeholder test runs first and short-circuits, so a port still at "mqtt_port_value"
    // gives one problem, not a second one for not being a number.
    if (!placeholder("mqtt.mqtt_port", m->Port, tmpl.Mqtt->Port) && !IsPort(m->Port)) {
      add("mqtt.mqtt_port", "\"" + m->Port + "\" is not a port number (1 to 65535)");
    }
    if (!IsKnownScheme(m->Transport)) {
      add("mqtt.mqtt_transport",
          "\"" + m->Transport +
              "\" is not a supported transport (tcp, mqtt, ssl, tls, mqtts, tcps, mqtt+ssl, ws, "
              "wss)");
    }
    if (m->SubQos > 2) add("mqtt.sub_qos", "must be 0, 1 or 2");
    if (m->PubQos > 2) add("mqtt.pub_qos", "must be 0, 1 or 2");
    if (m->ShadingMTU == 0) add("mqtt.shading_mtu", "must be at least 1");
    if (m->ReturnTopic.empty()) {
      add("mqtt.mqtt_return_topic", "empty; results would have nowhere to go");
    }
    placeholder("mqtt.user_name", m->UserName, tmpl.Mqtt->UserName);
    // The password's decryption needs the payload key; the caller that has it checks it.
  }

  if (const Db* d = cfg.Db.get()) {
    if (d->Path.empty()) add("db.path", "empty; the message store needs a directory");
  }
  return out;
}

std::vector<ConfigProblem> ValidateConfigFile(const std::string& path, const LoaderOptions& options,
                                              AgentConfig* cfg) {
  base::InputFile in(path);
  if (!in) return {{path, "", std::string("cannot be read: ") + std::strerror(errno)}};
  std::ostringstream buf;
  buf << in.rdbuf();
  // bad() is tested rather than fail(), so only a real read error stops here.
  if (in.bad()) return {{path, "", std::string("cannot be read: ") + std::strerror(errno)}};
  auto decoded = DecodeConfig(path, std::move(buf).str(), options);
  if (!decoded.ok()) return {{path, "", decoded.error().text()}};
  auto problems = ValidateConfig(path, *decoded);
  // The decoded record is moved out only after ValidateConfig has used it, so cfg receives it even
  // when problems were found.
  if (cfg != nullptr) *cfg = std::move(decoded).value();
  return problems;
}

}  // namespace oska::config
