/*
 * Plays the server during a soak run. It builds one SCRIPT task per slot at evenly spaced due
 * times and publishes each through the session. Every 200 ms tick it polls each unfinished task
 * without blocking, and it publishes again any task still without a result after resend_after, or
 * after one second if its last publication failed. Each finished result is checked to name its own
 * task and to carry at most one run nonce. After the loop, a drain phase keeps the session
 * acknowledging until arrivals stop, and then the per-task state in Live becomes the SoakReport.
 */
#include "soak.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>

#include "base/base64.h"
#include "envelope.h"

namespace oska::sim {
namespace {

using std::chrono::steady_clock;

constexpr int kScriptType = 6;
// This tick sets the pace of the main loop and of the drain, so resends and timeouts are noticed
// at this granularity.
constexpr auto kTick = std::chrono::milliseconds(200);
// A publication that failed (broker down) is tried again this soon.
constexpr auto kRetryFailedPublish = std::chrono::seconds(1);

// The path is written into the shell script without quoting, so only absolute paths built from
// this set of characters are accepted. An empty or relative path fails.
bool PlainPath(const std::string& path) {
  return !path.empty() && path[0] == '/' &&
         path.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
             std::string::npos;
}

// Holds the state of one task across ticks. The payload is built and encrypted once, so every
// republication sends the same bytes. last_attempt times the next retry, and done stops polling
// once a final status is in.
struct Live {
  SoakTask task;
  std::string payload;
  AckPolicy policy;
  steady_clock::time_point last_attempt{};
  bool done = false;
};

// kError falls through to the common return, as does any value not listed.
std::string StatusName(SendStatus s) {
  switch (s) {
    case SendStatus::kOk:
      return "ok";
    case SendStatus::kNoAck:
      return "no-ack";
    case SendStatus::kTimeout:
      return "timeout";
    case SendStatus::kVerifyFailed:
      return "verify-failed";
    case SendStatus::kError:
      break;
  }
  return "error";
}

}  // namespace

// Each output line reads "soak task <id> nonce <n> line <i>", and the last line reads "soak task
// <id> done", which RunSoak requires in the result.
std::string SoakScript(const SoakOptions& options, const std::string& id) {
  // Each run draws its own nonce, records it as its marker line and prints it on every line of
  // its output, which spans several shards: a result put together from two runs shows two.
  return fmt::format(
      "nonce=$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')\n"
      "printf '%s\\n' \"$nonce\" >> {}/{}\nsleep {}\n"
      "for i in $(seq {}); do echo \"soak task {} nonce $nonce line $i\"; done\n"
      "echo \"soak task {} done\"\n",
      options.marker_dir, id, options.script_seconds, options.output_lines, id, id);
}

std::set<std::string> SoakNonces(const std::string& result) {
  std::set<std::string> nonces;
  static constexpr std::string_view kMark = " nonce ";
  for (std::size_t at = result.find(kMark); at != std::string::npos;
       at = result.find(kMark, at + 1)) {
    const std::size_t start = at + kMark.size();
    const std::size_t end = result.find(' ', start);
    // When no space follows the mark, npos as the length takes the rest of the text.
    nonces.insert(result.substr(start, end == std::string::npos ? end : end - start));
  }
  return nonces;
}

base::Result<SoakReport> RunSoak(TaskSession& session, const SoakOptions& options,
                                 const utils::AESCipher* cipher) {
  if (options.count < 1) return base::Error("count must be at least 1");
  if (!PlainPath(options.marker_dir)) {
    return base::Error("the marker directory must be an absolute path of letters, digits, /._-");
  }
  const std::string prefix = NewMessageId().substr(0, 12);
  std::vector<Live> live;
  live.reserve(static_cast<std::size_t>(options.count));

  const auto start = steady_clock::now();
  // Spreads the due times evenly from start to start+spread. With count 5 and spread 180000 ms,
  // task 3 is due at 180000*3/4 = 135000 ms. Multiplying before dividing keeps the millisecond
  // precision, and the count==1 case avoids dividing by zero.
  auto due = [&](int i) {
    if (options.count == 1) return start;
    return start + options.spread * i / (options.count - 1);
  };
  // Until the broker has accepted a publication, Publish is used, which registers or re-registers
  // the task with its policy. After that, Republish keeps the session's tracking of shards and
  // acknowledgements. A failure is only printed, and last_attempt still moves on, so the retry
  // waits again.
  auto publish = [&](Live& l, steady_clock::time_point now) {
    l.last_attempt = now;
    base::Status st = l.task.publications == 0
                          ? session.Publish(l.task.id, options.tag, l.payload, l.policy)
                          : session.Republish(l.task.id, l.payload);
    if (st.ok()) {
      ++l.task.publications;
    } else {
      fmt::print(stderr, "oska-sim: {}: {}\n", l.task.id, st.error().text());
    }
  };

  // The overall timeout is counted from this last due time.
  steady_clock::time_point last_due = due(options.count - 1);
  for (;;) {
    const auto now = steady_clock::now();
    // Every task whose due time has passed is created in the same tick, and live.size() is the
    // index of the next one.
    while (static_cast<int>(live.size()) < options.count &&
           now >= due(static_cast<int>(live.size()))) {
      Live l;
      l.task.id = fmt::format("{}-{:04d}", prefix, live.size());
      // The script travels base64-encoded, and the body carries the same messageId as the
      // session's user property.
      nlohmann::ordered_json body{{"script", base::Base64Encode(SoakScript(options, l.task.id))},
                                  {"param", nlohmann::json::array()},
                                  {"executeUser", ""},
                                  {"executeDirectory", ""},
                                  {"envParams", nlohmann::json::object()},
                                  {"timeout", 60},
                                  {"messageId", l.task.id}};
      auto env = BuildEnvelope(kScriptType, body.dump());
      if (!env.ok()) return env.error();
      l.payload = *env;
      if (cipher != nullptr) {
        auto enc = cipher->Encrypt(l.payload);
        if (!enc.ok()) return enc.error();
        l.payload = *enc;
      }
      // Some tasks have the first delivery of their first shard left unacknowledged, as a
      // server that is slow to answer: the agent must send it again.
      l.policy.withhold.clear();
      // With withhold_every 3, tasks 0, 3, 6, … have their first delivery of shard 0 left
      // unacknowledged.
      if (options.withhold_every > 0 && live.size() % options.withhold_every == 0) {
        l.policy.withhold.insert(0);
      }
      l.policy.held.clear();
      // With hold_every 3, the held tasks are 2, 5, 8, …, the last of each group of three rather
      // than the first.
      if (options.hold_every > 0 && live.size() % options.hold_every == options.hold_every - 1) {
        l.policy.held.insert(0);
        l.policy.hold = options.hold;
      }
      live.push_back(std::move(l));
      // live.back() is the element just moved in; the local l is empty after the move.
      publish(live.back(), now);
    }
    // The loop can only finish once every task exists; any task still pending clears this below.
    bool all_done = static_cast<int>(live.size()) == options.count;
    for (Live& l : live) {
      if (l.done) continue;
      if (l.task.publications > 0) {
        // A deadline of now makes Wait return at once with the task's current state instead of
        // blocking the loop.
        TaskOutcome out = session.Wait(l.task.id, now);
        l.task.acked = out.acked;
        // Only kOk and kVerifyFailed end a task. kNoAck and kTimeout are recorded below, and the
        // task keeps being polled and resent.
        if (out.status == SendStatus::kOk || out.status == SendStatus::kVerifyFailed) {
          l.done = true;
          l.task.status = out.status;
          l.task.detail = out.detail;
          l.task.latency_ms = std::chrono::duration<double, std::milli>(out.latency).count();
          // The script names its own task; any other output is another task's result.
          if (out.status == SendStatus::kOk &&
              out.result.find(fmt::format("soak task {} done", l.task.id)) == std::string::npos) {
            l.task.status = SendStatus::kVerifyFailed;
            l.task.detail = "the result is not this task's: " + out.result.substr(0, 200);
          }
          // A result that failed the name check above is already kVerifyFailed here and skips the
          // nonce check.
          if (out.status == SendStatus::kOk && l.task.status == SendStatus::kOk) {
            // No nonce at all is left to the caller, which knows whether its agent runs the
            // script; two are two runs' output in one result.
            const auto nonces = SoakNonces(out.result);
            if (nonces.size() <= 1) {
              if (!nonces.empty()) l.task.nonce = *nonces.begin();
            } else {
              l.task.status = SendStatus::kVerifyFailed;
              l.task.mixed = nonces.size() > 1;
              l.task.detail = fmt::format("the result carries {} run nonces", nonces.size());
            }
          }
          continue;
        }
        // The latest interim status is kept, so a task that never finishes reports the last state
        // seen. A task never accepted keeps its initial kTimeout.
        l.task.status = out.status;
        l.task.detail = out.detail;
      }
      all_done = false;
      // A task that has never been accepted is retried after one second; one that has been
      // accepted waits resend_after since its last attempt.
      const auto wait =
          l.task.publications == 0
              ? std::chrono::duration_cast<steady_clock::duration>(kRetryFailedPublish)
              : std::chrono::duration_cast<steady_clock::duration>(options.resend_after);
      if (now - l.last_attempt >= wait) publish(l, now);
    }
    // With the defaults, a 180 s spread and a 300 s timeout end the loop at most about 480 s after
    // start, whatever is still unfinished.
    if (all_done || now > last_due + options.timeout) break;
    std::this_thread::sleep_for(kTick);
  }

  // The agent sends a result again until every shard is acknowledged; the drain acknowledges
  // those repeats so that the agent's store can empty.
  const auto drain_start = steady_clock::now();
  // The drain ends once quiet has passed with no arrival, and never runs longer than four times
  // quiet, which is 100 s with the defaults.
  const auto drain_limit = drain_start + 4 * options.quiet;
  while (steady_clock::now() < drain_limit &&
         steady_clock::now() - std::max(session.LastArrival(), drain_start) < options.quiet) {
    std::this_thread::sleep_for(kTick);
  }

  SoakReport r;
  r.drain_s = std::chrono::duration<double>(steady_clock::now() - drain_start).count();
  for (Live& l : live) {
    if (l.task.status == SendStatus::kOk) ++r.complete;
    // A task counts as resent when the broker accepted it more than once, failed attempts not
    // included.
    if (l.task.publications > 1) ++r.resent;
    r.tasks.push_back(std::move(l.task));
  }
  return r;
}

// Latency is truncated to whole milliseconds, and detail appears only for tasks whose status is
// not ok.
std::string FormatSoakTasks(const SoakReport& r) {
  std::string out;
  for (const SoakTask& t : r.tasks) {
    nlohmann::ordered_json j{{"id", t.id},
                             {"publications", t.publications},
                             {"acked", t.acked},
                             {"status", StatusName(t.status)},
                             {"latencyMs", static_cast<std::int64_t>(t.latency_ms)}};
    if (!t.nonce.empty()) j["nonce"] = t.nonce;
    if (t.mixed) j["mixed"] = true;
    if (t.status != SendStatus::kOk) j["detail"] = t.detail;
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return out;
}

std::string FormatSoakSummary(const SoakReport& r) {
  int sent = 0, publications = 0;
  for (const SoakTask& t : r.tasks) {
    // A task counts as sent when the broker accepted at least one of its publications.
    if (t.publications > 0) ++sent;
    publications += t.publications;
  }
  nlohmann::ordered_json j{{"count", static_cast<int>(r.tasks.size())},
                           {"sent", sent},
                           {"publications", publications},
                           {"resent", r.resent},
                           {"complete", r.complete},
                           {"drainSeconds", static_cast<std::int64_t>(r.drain_s)}};
  return j.dump();
}

}  // namespace oska::sim
