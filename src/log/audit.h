// The audit trail: one JSON line per task event in var/log/audit.log under the install root, for
// the host's administrator to read what the agent was asked to do and what came of it.
//
// A line names the event, the message ID and the task type, with the few figures of the event:
//   {"time":"2026-12-16T05:31:07.042Z","event":"received","messageId":"m1","type":"SCRIPT",
//    "topic":"agent/<uuid>"}
//   {"time":...,"event":"started","messageId":"m1","type":"SCRIPT"}
//   {"time":...,"event":"finished","messageId":"m1","type":"SCRIPT","code":0,"durationMs":12,
//    "shards":1}
//   {"time":...,"event":"failed","messageId":"m1","type":"SCRIPT","durationMs":12}
//   {"time":...,"event":"delivered","messageId":"m1","type":"SCRIPT","shards":1}
//   {"time":...,"event":"acknowledged","messageId":"m1"}
//   {"time":...,"event":"dropped","messageId":"m1","type":"SCRIPT","reason":"policy"}
// The event record has no field for a body, so no payload, script, parameter, environment value
// or password can reach the file: the trail can be handed to whoever reviews the host.
//
// Thread-safety: AuditSink implementations are called from any thread at once. Ownership: the
// dispatcher shares its sink with nobody else; FileAuditSink owns its rotating writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/options.h"
#include "log/logger.h"
#include "log/rotating_writer.h"

namespace oska::log {

// The audit log under the install root.
inline constexpr std::string_view kAuditLogPath = "var/log/audit.log";

// Why a task was not run (the "reason" of a "dropped" line).
inline constexpr std::string_view kDropDuplicate = "duplicate";       // already taken in
inline constexpr std::string_view kDropReplay = "replay";             // taken on before, long ago
inline constexpr std::string_view kDropPolicy = "policy";             // refused by etc/policy.yaml
inline constexpr std::string_view kDropRepeatLimit = "repeat limit";  // seen too many times
inline constexpr std::string_view kDropBusy = "busy";                 // no room to take it in

struct AuditEvent {
  std::string_view event;  // "received", "started", ...
  std::string message_id;
  std::string type;  // the type's name; left out when empty
  std::string topic;
  std::optional<std::int64_t> code;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> shards;
  std::string_view reason;
};

namespace audit {
AuditEvent Received(std::string message_id, std::string type, std::string topic);
AuditEvent Started(std::string message_id, std::string type);
// The run ended with a result; `code` is the result's code when it has one.
AuditEvent Finished(std::string message_id, std::string type, std::optional<std::int64_t> code,
                    std::chrono::milliseconds duration, std::int64_t shards);
// The run ended without a result (the task is taken up again later).
AuditEvent Failed(std::string message_id, std::string type, std::chrono::milliseconds duration);
AuditEvent Delivered(std::string message_id, std::string type, std::int64_t shards);
// The server acknowledged the last stored shard of the result.
AuditEvent Acknowledged(std::string message_id);
AuditEvent Dropped(std::string message_id, std::string type, std::string_view reason);
}  // namespace audit

// The line for `event` at `at` (UTC, milliseconds), with its newline.
std::string AuditLine(const AuditEvent& event, base::WallTime at);

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Records one event. Never throws and never stops the caller on a failed write.
  virtual void Record(const AuditEvent& event) = 0;
};

// A sink that keeps nothing: the dispatcher's sink when none is given.
std::shared_ptr<AuditSink> NoAudit();

// The audit log file, relocated under the install root.
std::filesystem::path AuditLogFile();

// The rotation of the audit log: the agent log's settings (`log` may be null: the writer's
// defaults), on AuditLogFile().
RotateOptions AuditRotateOptions(const config::Log* log);

// Appends the lines to a rotating file. A failed write is reported once on `agent_log`, and once
// more when the file works again; the lines in between are lost, the task goes on.
class FileAuditSink final : public AuditSink {
 public:
  FileAuditSink(RotateOptions options, Logger agent_log);
  void Record(const AuditEvent& event) override;

 private:
  base::Clock& clock_;
  // Shared with the SIGHUP reopen list, which holds it weakly.
  std::shared_ptr<RotatingFileWriter> writer_;
  Logger agentLog_;
  std::atomic<bool> failing_{false};
};

}  // namespace oska::log
