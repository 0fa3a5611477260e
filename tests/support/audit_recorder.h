// An audit sink for tests that keeps every event, to check which events a message went through.
//
// Thread-safety: Record may be called from any thread; all members are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "log/audit.h"

namespace oska::testing {

class AuditRecorder final : public log::AuditSink {
 public:
  void Record(const log::AuditEvent& event) override {
    std::string entry(event.event);
    if (!event.reason.empty()) entry += ":" + std::string(event.reason);
    base::MutexLock lock(mu_);
    entries_.push_back({event.message_id, std::move(entry)});
  }

  // The events of message `id` in the order they came, as "event" or "event:reason".
  std::vector<std::string> Of(const std::string& id) const {
    std::vector<std::string> out;
    base::MutexLock lock(mu_);
    for (const auto& e : entries_) {
      if (e.id == id) out.push_back(e.entry);
    }
    return out;
  }

 private:
  struct Entry {
    std::string id;
    std::string entry;
  };
  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace oska::testing
