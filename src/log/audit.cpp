/*
 * Builds audit events and writes them as JSON lines. The audit:: factories fill only the fields
 * each kind of event uses. AuditLine serialises an event with a UTC stamp and leaves out empty or
 * unset fields. FileAuditSink stamps each event with its clock and appends it through a rotating
 * writer registered for reopening. It reports write failures to the agent log only when the state
 * changes between working and failing. NoAudit hands out one shared sink that discards everything.
 */
#include "log/audit.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/paths.h"
#include "log/setup.h"
#include "log/time_format.h"

namespace oska::log {

namespace audit {

AuditEvent Received(std::string message_id, std::string type, std::string topic) {
  return {.event = "received",
          .message_id = std::move(message_id),
          .type = std::move(type),
          .topic = std::move(topic)};
}

AuditEvent Started(std::string message_id, std::string type) {
  return {.event = "started", .message_id = std::move(message_id), .type = std::move(type)};
}

AuditEvent Finished(std::string message_id, std::string type, std::optional<std::int64_t> code,
                    std::chrono::milliseconds duration, std::int64_t shards) {
  return {.event = "finished",
          .message_id = std::move(message_id),
          .type = std::move(type),
          .code = code,
          .duration_ms = duration.count(),
          .shards = shards};
}

AuditEvent Failed(std::string message_id, std::string type, std::chrono::milliseconds duration) {
  return {.event = "failed",
          .message_id = std::move(message_id),
          .type = std::move(type),
          .duration_ms = duration.count()};
}

AuditEvent Delivered(std::string message_id, std::string type, std::int64_t shards) {
  return {.event = "delivered",
          .message_id = std::move(message_id),
          .type = std::move(type),
          .shards = shards};
}

AuditEvent Acknowledged(std::string message_id) {
  return {.event = "acknowledged", .message_id = std::move(message_id)};
}

AuditEvent Dropped(std::string message_id, std::string type, std::string_view reason) {
  return {.event = "dropped",
          .message_id = std::move(message_id),
          .type = std::move(type),
          .reason = reason};
}

}  // namespace audit

namespace {

// FormatMillis is asked for UTC, and the appended "Z" marks that zone in the stamp.
std::string UtcStamp(base::WallTime t) {
  return FormatMillis(t, Zone::kUtc, "%Y-%m-%dT%H:%M:%S") + "Z";
}

class NoAuditSink final : public AuditSink {
 public:
  void Record(const AuditEvent&) override {}
};

}  // namespace

std::string AuditLine(const AuditEvent& event, base::WallTime at) {
  nlohmann::ordered_json j;
  j["time"] = UtcStamp(at);
  j["event"] = std::string(event.event);
  j["messageId"] = event.message_id;
  // Empty strings and unset optionals are left out, but an engaged zero is written, so code 0
  // appears as "code":0.
  if (!event.type.empty()) j["type"] = event.type;
  if (!event.topic.empty()) j["topic"] = event.topic;
  if (event.code) j["code"] = *event.code;
  if (event.duration_ms) j["durationMs"] = *event.duration_ms;
  if (event.shards) j["shards"] = *event.shards;
  if (!event.reason.empty()) j["reason"] = std::string(event.reason);
  // A message ID is the server's text and need not be UTF-8; the line must still be written.
  std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // One event per newline-terminated line is what the "status audit N" tail reader splits on.
  line.push_back('\n');
  return line;
}

std::shared_ptr<AuditSink> NoAudit() {
  // A function-local static is built once, even under concurrent first calls, and every caller
  // shares the same instance.
  static const auto sink = std::make_shared<NoAuditSink>();
  return sink;
}

std::filesystem::path AuditLogFile() { return base::AgentPath(kAuditLogPath); }

RotateOptions AuditRotateOptions(const config::Log* log) {
  RotateOptions o;
  o.filename = AuditLogFile();
  // With a null config only the filename is set, and RotateOptions keeps its own defaults.
  if (log != nullptr) {
    o.max_size_mb = log->MaxSize;
    o.max_backups = log->MaxBackups;
    o.max_age_days = log->MaxAge;
    o.compress = log->Compress;
  }
  return o;
}

FileAuditSink::FileAuditSink(RotateOptions options, Logger agent_log)
    : clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      writer_(std::make_shared<RotatingFileWriter>(std::move(options))),
      agentLog_(std::move(agent_log)) {
  // Registration lets a reopen of the registered writers reach this writer too.
  RegisterReopenable(writer_);
}

void FileAuditSink::Record(const AuditEvent& event) {
  base::Status written = base::Ok();
  try {
    written = writer_->Write(AuditLine(event, clock_.Now()));
  } catch (const std::exception& e) {
    // Only an allocation can throw here; the task it describes must not pay for it.
    written = base::Error(e.what());
  }
  if (written.ok()) {
    // exchange(false) returns true only on the first success after a failure, so exactly one
    // recovery message is logged.
    if (failing_.exchange(false)) {
      agentLog_.Infof("audit trail {} written again", writer_->filename().string());
    }
    return;
  }
  // exchange(true) returns false only for the first failing write, even with several threads
  // failing at once. So the sequence fail, fail, ok, ok logs one error and one recovery.
  if (!failing_.exchange(true)) {
    agentLog_.Errorf("audit trail not written, events are lost until it works again: {}",
                     written.error());
  }
}

}  // namespace oska::log
