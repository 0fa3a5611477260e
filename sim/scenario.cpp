/*
 * Sends many copies of one JSON task body through a TaskSession and reports how they fared.
 * RunScenario stamps each copy with its own messageId, publishes the copies at a fixed rate or all
 * at once, then waits on them against one shared deadline. Summarize turns the waited outcomes
 * into counts and latency figures, and FormatReport renders the report as one JSON line.
 */
#include "scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "envelope.h"

namespace oska::sim {

using std::chrono::steady_clock;

// Bad options or a body that is not a JSON object fail before anything is sent. An envelope or
// encryption error aborts the whole run, while a refused publication only costs that one task.
base::Result<ScenarioReport> RunScenario(TaskSession& session, const ScenarioOptions& options,
                                         const utils::AESCipher* cipher) {
  if (options.count < 1) return base::Error("count must be at least 1");
  if (options.rate < 0) return base::Error("rate must not be negative");
  nlohmann::ordered_json base = nlohmann::ordered_json::parse(options.body, nullptr, false);
  if (!base.is_object()) return base::Error("body is not a JSON object");
  // Every task in the run shares this 12-character prefix, giving IDs such as "<prefix>-000042".
  std::string prefix = NewMessageId().substr(0, 12);

  std::vector<std::string> ids;
  std::vector<std::string> failures;
  auto start = steady_clock::now();
  for (int i = 0; i < options.count; ++i) {
    if (options.rate > 0) {
      // Task i is due i/rate seconds after start, so at rate 4 task 6 is due at 1.5 s. Because the
      // times are fixed in advance, a slow publication makes later tasks catch up rather than
      // pushing them all back.
      auto due = start + std::chrono::duration_cast<steady_clock::duration>(
                             std::chrono::duration<double>(i / options.rate));
      std::this_thread::sleep_until(due);
    }
    // The body is copied from the parsed base on each pass, so each task's messageId replaces the
    // one before it.
    nlohmann::ordered_json body = base;
    std::string id = fmt::format("{}-{:06d}", prefix, i);
    body["messageId"] = id;
    auto env = BuildEnvelope(options.type, body.dump());
    if (!env.ok()) return env.error();
    std::string payload = *env;
    if (cipher != nullptr) {
      auto enc = cipher->Encrypt(payload);
      if (!enc.ok()) return enc.error();
      payload = *enc;
    }
    // A task whose publication failed is listed with its error and never waited on. It still
    // counts in options.count but not in published.
    if (auto st = session.Publish(id, options.tag, payload, AckPolicy{}); !st.ok()) {
      failures.push_back(id + ": " + st.error().text());
      continue;
    }
    ids.push_back(id);
  }
  // One absolute deadline covers all waits, so tasks waited on later get whatever time the earlier
  // waits left.
  auto deadline = steady_clock::now() + options.timeout;
  std::vector<TaskOutcome> outcomes;
  for (const auto& id : ids) outcomes.push_back(session.Wait(id, deadline));
  ScenarioReport r = Summarize(options.count, static_cast<int>(ids.size()), outcomes, ids);
  // Publication failures go ahead of the failures found while waiting.
  r.failures.insert(r.failures.begin(), failures.begin(), failures.end());
  return r;
}

// The outcomes and ids lists are matched by index, and "?" names an outcome that has no ID.
ScenarioReport Summarize(int count, int published, const std::vector<TaskOutcome>& outcomes,
                         const std::vector<std::string>& ids) {
  ScenarioReport r;
  r.count = count;
  r.published = published;
  std::vector<double> ms;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const TaskOutcome& o = outcomes[i];
    if (o.acked) ++r.acked;
    if (o.status == SendStatus::kOk) {
      ++r.complete;
      ms.push_back(std::chrono::duration<double, std::milli>(o.latency).count());
    } else {
      if (o.status == SendStatus::kVerifyFailed) ++r.verify_failed;
      // Only kVerifyFailed gets its own counter; every other status other than kOk still lands in
      // failures.
      r.failures.push_back((i < ids.size() ? ids[i] : "?") + ": " + o.detail);
    }
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    r.min_ms = ms.front();
    r.max_ms = ms.back();
    std::size_t n = ms.size();
    // For latencies {10, 20, 30, 40} the median is (20+30)/2 = 25; for {10, 20, 30} it is 20.
    r.median_ms = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  }
  return r;
}

std::string FormatReport(const ScenarioReport& r) {
  nlohmann::ordered_json j{
      {"count", r.count},
      {"published", r.published},
      {"acked", r.acked},
      {"complete", r.complete},
      {"verifyFailed", r.verify_failed},
      {"latencyMs", {{"min", r.min_ms}, {"median", r.median_ms}, {"max", r.max_ms}}},
      {"failures", r.failures}};
  // The replace handler stops invalid UTF-8 in failure details from throwing; such bytes are
  // substituted instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace oska::sim
