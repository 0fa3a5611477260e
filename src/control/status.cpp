/*
 * Answers the control socket's status requests and renders the answers for people. StatusHandler
 * parses each line with ParseRequest, then BuildStatus asks every provider in StatusSources for
 * its view and assembles one ordered JSON object. It reads the audit log's tail with ReadAuditTail
 * only when "status audit N" asked for lines. FormatStatusText turns such an object into aligned
 * text, falls back on defaults for missing or mistyped members, and passes server-supplied texts
 * through Printable. All ages in one answer are measured against a single reading of the injected
 * clock.
 */
#include "control/status.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <sstream>
#include <utility>

#include "base/posix.h"

namespace oska::control {

namespace {

// The most bytes read from the end of the audit log for one request: lines beyond it are not
// sent even when more were asked for.
constexpr off_t kMaxTailBytes = 4 << 20;
constexpr std::string_view kUsageText =
    "malformed request: expected \"status\" or \"status audit N\"";

// Second precision in UTC. gmtime_r fills the caller's own tm, so concurrent calls do not share a
// buffer. The result has a form such as "2026-01-02T03:04:05Z", 20 characters, well inside the
// 32-byte buffer.
std::string Iso8601(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Clamps at zero, so a time later than now (for example after the clock stepped back) shows as age
// 0 rather than negative. duration_cast truncates toward zero, so 1.9 s counts as 1.
std::int64_t SecondsBetween(base::WallTime from, base::WallTime to) {
  const auto d = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  return std::max<std::int64_t>(d, 0);
}

// Splits on runs of blanks and tabs without yielding empty words, so "  status\t audit 5 " gives
// "status", "audit", "5". Other characters such as '\r' stay inside a word, so "status\r" does not
// match "status". The views point into `line` and must not outlive it.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// Texts in the answer can come from the server (task IDs, topics): control characters are
// shown as '?' so that none of them can drive the operator's terminal.
std::string Printable(std::string text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    // A newline becomes a blank so the text stays on one output line. Other C0 controls (tab and
    // CR included) and DEL become '?'. Bytes of 0x80 and above are kept, so UTF-8 passes through.
    if (c == '\n') {
      c = ' ';
    } else if (u < 0x20 || u == 0x7f) {
      c = '?';
    }
  }
  return text;
}

// A text member for the text form, made printable.
std::string TextOr(const Json& object, const char* key, std::string_view fallback = "") {
  auto it = object.find(key);
  // A member that is missing or not a string, such as a numeric ID, yields the fallback.
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return Printable(it->get<std::string>());
}

std::int64_t NumberOr(const Json& object, const char* key, std::int64_t fallback = 0) {
  auto it = object.find(key);
  // Both signed and unsigned JSON integers are accepted; a floating-point value yields the
  // fallback.
  if (it == object.end() || !it->is_number_integer()) return fallback;
  return it->get<std::int64_t>();
}

}  // namespace

// Matching is case-sensitive and word-exact, and any extra word makes the request malformed.
base::Result<StatusRequest> ParseRequest(std::string_view line) {
  const auto words = Words(line);
  StatusRequest request;
  if (words.size() == 1 && words[0] == "status") return request;
  if (words.size() == 3 && words[0] == "status" && words[1] == "audit") {
    int n = 0;
    // from_chars accepts neither a leading '+' nor whitespace. The end check rejects trailing text
    // such as "5x", and an overflowing value sets ec. So "status audit 0" and "status audit 1001"
    // fail, while "status audit 1000" passes.
    const auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), n);
    if (ec != std::errc() || end != words[2].data() + words[2].size() || n < 1 ||
        n > kMaxAuditLines) {
      return base::Error(
          fmt::format("malformed request: the audit line count must be 1 to {}", kMaxAuditLines));
    }
    request.audit_lines = n;
    return request;
  }
  return base::Error(std::string(kUsageText));
}

// With n <= 0 the file is not touched at all.
base::Result<std::vector<std::string>> ReadAuditTail(const std::filesystem::path& path, int n) {
  std::vector<std::string> lines;
  if (n <= 0) return lines;
  // O_NOFOLLOW makes open fail on a symlink, which is reported as an error. O_NONBLOCK keeps open
  // from waiting on a FIFO, which the S_ISREG check below then rejects.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // A missing audit log is not an error: the answer simply has no lines.
    if (errno == ENOENT) return lines;
    return base::Error(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", path.string(), base::ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Error(fmt::format("{} is not a file", path.string()));

  // Chunks are read backwards from the end until n + 1 line ends are seen (the extra one marks
  // the start of the oldest line wanted), the file's start or the byte limit is reached.
  constexpr off_t kChunk = 64 << 10;
  // The earliest offset ever read; for a 10 MiB file this is 6 MiB, and for any file up to 4 MiB
  // it is 0.
  const off_t stop = std::max<off_t>(0, st.st_size - kMaxTailBytes);
  off_t pos = st.st_size;
  std::string tail;
  int ends = 0;
  // Runs while at most n line ends have been seen. For n = 2 it keeps reading until a third '\n'
  // is found, which is where the second-last line begins.
  while (pos > stop && ends <= n) {
    const off_t from = std::max(stop, pos - kChunk);
    std::string chunk(static_cast<std::size_t>(pos - from), '\0');
    std::size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t r =
          ::pread(fd.get(), chunk.data() + got, chunk.size() - got, from + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0)
        return base::Error(fmt::format("read {}: {}", path.string(), base::ErrnoText(errno)));
      if (r == 0) break;  // the file shrank (rotated) while we read
      got += static_cast<std::size_t>(r);
    }
    // Shrinks the chunk to what was actually read when the file got shorter mid-read.
    chunk.resize(got);
    ends += static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
    // Prepending keeps `tail` in file order while the chunks are read back to front.
    tail.insert(0, chunk);
    pos = from;
  }
  // A first line cut by the limit or the chunking is not a whole line.
  std::size_t begin = 0;
  // When pos > 0 the tail does not start at the file's start, so everything up to and including
  // the first '\n' is dropped. If the tail holds no '\n' at all, nothing is kept.
  if (pos > 0) {
    const auto nl = tail.find('\n');
    begin = nl == std::string::npos ? tail.size() : nl + 1;
  }
  // The deque holds at most the last n lines: each push past n drops the oldest. Trace for
  // "a\nb\nc\n" with n = 2: one chunk from offset 0 is read, begin is 0, the lines a, b and c are
  // pushed, and a is popped, leaving b and c.
  std::deque<std::string> kept;
  std::size_t i = begin;
  while (i < tail.size()) {
    std::size_t j = tail.find('\n', i);
    if (j == std::string::npos) j = tail.size();
    // Empty lines from consecutive newlines are skipped, and a final line without a newline is
    // still kept.
    if (j > i) {
      kept.emplace_back(tail, i, j - i);
      if (kept.size() > static_cast<std::size_t>(n)) kept.pop_front();
    }
    i = j + 1;
  }
  lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return lines;
}

// Keys come out in insertion order because Json is ordered_json. An absent broker, results or
// heartbeat provider gives null. An absent tasks, queue or pool provider gives an empty list or
// zeros, and an absent policy provider leaves its key out.
Json BuildStatus(const StatusSources& s, const StatusRequest& request) {
  const base::WallTime now = s.clock->Now();
  Json status;
  status["agent"] = {{"version", s.version},
                     {"commit", s.commit},
                     {"reported_version", s.reported_version},
                     {"pid", s.pid},
                     {"started", Iso8601(s.started)},
                     {"uptime_s", SecondsBetween(s.started, now)}};

  std::optional<BrokerView> broker = s.broker ? s.broker() : std::nullopt;
  if (broker) {
    status["broker"] = {{"state", broker->state},
                        {"since", Iso8601(broker->since)},
                        {"for_s", SecondsBetween(broker->since, now)},
                        {"client_id", broker->client_id},
                        {"topic", broker->topic}};
  } else {
    status["broker"] = nullptr;
  }

  std::vector<TaskView> tasks = s.tasks ? s.tasks() : std::vector<TaskView>{};
  // Oldest first: what has been going on longest is what an operator looks for.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const TaskView& a, const TaskView& b) { return a.since < b.since; });
  Json list = Json::array();
  // At most kMaxListedTasks rows are listed, while tasks_total below counts every task.
  for (std::size_t i = 0; i < tasks.size() && i < kMaxListedTasks; ++i) {
    const TaskView& t = tasks[i];
    list.push_back({{"id", t.id},
                    {"type", t.type_name},
                    {"type_code", t.type},
                    {"state", t.state},
                    {"state_code", t.state_code},
                    {"since", Iso8601(t.since)},
                    {"age_s", SecondsBetween(t.since, now)}});
  }
  status["tasks"] = std::move(list);
  status["tasks_total"] = tasks.size();
  status["queue_length"] = s.queue_length ? s.queue_length() : 0;

  if (s.stored_results) {
    auto stored = s.stored_results();
    if (stored.ok()) {
      status["results"] = {{"awaiting_ack", stored->results}, {"shards", stored->shards}};
    } else {
      // A failing store becomes an "error" member, so the rest of the status is still answered.
      status["results"] = {{"error", stored.error().text()}};
    }
  } else {
    status["results"] = nullptr;
  }

  std::optional<HeartbeatView> beat = s.heartbeat ? s.heartbeat() : std::nullopt;
  if (beat) {
    Json b = {
        {"at", Iso8601(beat->at)}, {"age_s", SecondsBetween(beat->at, now)}, {"ok", beat->ok}};
    if (!beat->ok) b["error"] = beat->error;
    status["heartbeat"] = std::move(b);
  } else {
    status["heartbeat"] = nullptr;
  }

  const PoolView pool = s.pool ? s.pool() : PoolView{};
  status["pool"] = {{"capacity", pool.capacity}, {"running", pool.running}};

  if (s.policy) status["policy"] = s.policy();

  // A failed tail read still answers: it gives an empty "audit" array plus "audit_error", which
  // FormatStatusText prints below the lines.
  if (request.audit_lines > 0) {
    auto lines = ReadAuditTail(s.audit_log, request.audit_lines);
    if (lines.ok()) {
      status["audit"] = *lines;
    } else {
      status["audit"] = Json::array();
      status["audit_error"] = lines.error().text();
    }
  }
  return status;
}

RequestHandler StatusHandler(StatusSources sources) {
  // The handler owns its copy of the sources and calls their providers afresh on each request.
  return [sources = std::move(sources)](const std::string& line) -> Json {
    auto request = ParseRequest(line);
    // A malformed line is answered through ErrorAnswer without calling any provider.
    if (!request.ok()) return ErrorAnswer(request.error().text());
    return BuildStatus(sources, *request);
  };
}

// Each form keeps two units and truncates the rest. 59 gives "59s", 125 gives "2m05s", 11400 gives
// "3h10m", 86399 gives "23h59m" and 93600 gives "1d2h". Negative input shows as "0s".
std::string HumanDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d{}h", seconds / 86400, seconds % 86400 / 3600);
}

std::string FormatStatusText(const Json& status) {
  std::ostringstream out;
  const Json empty = Json::object();
  // contains comes first because a const operator[] on a missing key is undefined in
  // nlohmann::json. The empty object lets the lookups below fall back to their defaults instead.
  const Json& agent = status.contains("agent") ? status["agent"] : empty;
  out << fmt::format("oska-agent {} (commit {}), pid {}, up {}\n", TextOr(agent, "version"),
                     TextOr(agent, "commit"), NumberOr(agent, "pid"),
                     HumanDuration(NumberOr(agent, "uptime_s")));
  // The reported version is printed only when it is set and differs from the build's own version.
  if (auto reported = TextOr(agent, "reported_version");
      !reported.empty() && reported != TextOr(agent, "version")) {
    out << fmt::format("Reported version: {}\n", reported);
  }

  if (auto it = status.find("broker"); it != status.end() && it->is_object()) {
    out << fmt::format("Broker:     {} since {} ({})\n", TextOr(*it, "state"), TextOr(*it, "since"),
                       HumanDuration(NumberOr(*it, "for_s")));
    out << fmt::format("Client ID:  {}\n", TextOr(*it, "client_id"));
    out << fmt::format("Topic:      {}\n", TextOr(*it, "topic"));
  } else {
    out << "Broker:     no session\n";
  }

  if (auto it = status.find("heartbeat"); it != status.end() && it->is_object()) {
    const bool ok = it->value("ok", false);
    out << fmt::format("Heartbeat:  {} at {} ({} ago)", ok ? "ok" : "failed", TextOr(*it, "at"),
                       HumanDuration(NumberOr(*it, "age_s")));
    if (!ok) {
      // Attempt errors come on several lines; Printable puts them on one.
      out << ": " << TextOr(*it, "error");
    }
    out << '\n';
  } else {
    out << "Heartbeat:  none yet\n";
  }

  if (auto it = status.find("pool"); it != status.end() && it->is_object()) {
    out << fmt::format("Pool:       capacity {}, running {}\n", NumberOr(*it, "capacity"),
                       NumberOr(*it, "running"));
  }
  out << fmt::format("Queue:      {} waiting\n", NumberOr(status, "queue_length"));
  if (auto it = status.find("results"); it != status.end() && it->is_object()) {
    if (it->contains("error")) {
      out << fmt::format("Results:    unknown ({})\n", TextOr(*it, "error"));
    } else {
      out << fmt::format("Results:    {} awaiting acknowledgement ({} shards)\n",
                         NumberOr(*it, "awaiting_ack"), NumberOr(*it, "shards"));
    }
  }

  const Json& tasks = status.contains("tasks") ? status["tasks"] : empty;
  // Without a tasks_total member, the listed rows are counted instead.
  const std::int64_t total = NumberOr(status, "tasks_total", tasks.is_array() ? tasks.size() : 0);
  out << fmt::format("Tasks:      {}\n", total);
  if (tasks.is_array() && !tasks.empty()) {
    // The minimum widths are those of the headers "ID", "TYPE" and "STATE", so the columns never
    // fall narrower than their titles.
    std::size_t id_w = 2, type_w = 4, state_w = 5;
    for (const auto& t : tasks) {
      id_w = std::max(id_w, TextOr(t, "id").size());
      type_w = std::max(type_w, TextOr(t, "type").size());
      state_w = std::max(state_w, TextOr(t, "state").size());
    }
    out << fmt::format("  {:<{}}  {:<{}}  {:<{}}  {}\n", "ID", id_w, "TYPE", type_w, "STATE",
                       state_w, "AGE");
    for (const auto& t : tasks) {
      std::string type = TextOr(t, "type");
      // A task without a type name shows its numeric type code instead.
      if (type.empty()) type = std::to_string(NumberOr(t, "type_code"));
      out << fmt::format("  {:<{}}  {:<{}}  {:<{}}  {}\n", TextOr(t, "id"), id_w, type, type_w,
                         TextOr(t, "state"), state_w, HumanDuration(NumberOr(t, "age_s")));
    }
    // Printed only when BuildStatus capped the list, for example a total of 620 against 500 rows
    // gives "... and 120 more".
    if (total > static_cast<std::int64_t>(tasks.size())) {
      out << fmt::format("  ... and {} more\n", total - static_cast<std::int64_t>(tasks.size()));
    }
  }

  if (auto it = status.find("policy"); it != status.end()) {
    // The policy is dumped compactly on one line. Invalid UTF-8 is replaced rather than thrown on,
    // and Printable then masks any control characters.
    out << "Policy:     " << Printable(it->dump(-1, ' ', false, Json::error_handler_t::replace))
        << '\n';
  }
  if (auto it = status.find("audit"); it != status.end() && it->is_array()) {
    out << fmt::format("Audit:      last {} line(s)\n", it->size());
    for (const auto& line : *it) {
      if (line.is_string()) out << "  " << Printable(line.get<std::string>()) << '\n';
    }
    if (status.contains("audit_error")) {
      out << fmt::format("  ({})\n", TextOr(status, "audit_error"));
    }
  }
  return out.str();
}

}  // namespace oska::control
