/*
 * Turns the host's task policy file, a YAML mapping whose only key deny lists task type names,
 * into a PolicyState, and keeps the current one in LocalPolicy for Refusal and State. Reload reads
 * the file and publishes a new immutable state under mu_; readers copy the shared pointer and
 * judge outside the lock. Watch starts a thread that follows the file's directory with inotify and
 * calls Reload on changes. Until the first Reload there is no state and nothing is refused.
 */
#include "msg/policy/policy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/guard.h"
#include "msg/event/event.h"

namespace oska::policy {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDenyKey = "deny";
constexpr std::string_view kListShape = "deny must be a list of task type names";

// ASCII case folding only; bytes outside A to Z, UTF-8 included, must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first entry of kEventNames whose name matches, ignoring case, gives the code.
std::optional<std::int64_t> TypeCode(std::string_view name) {
  for (const auto& entry : event::kEventNames) {
    if (EqualsIgnoreCase(entry.name, name)) return entry.code;
  }
  return std::nullopt;
}

// In ascending code order, the order of the set.
std::vector<std::string> Names(const std::set<std::int64_t>& codes) {
  std::vector<std::string> names;
  names.reserve(codes.size());
  for (std::int64_t code : codes) names.push_back(event::EventNameOrCode(code));
  return names;
}

// A file that is there but cannot be used: present with an error, which Reload logs as refusing
// every task.
PolicyState Broken(std::string why) {
  PolicyState state;
  state.present = true;
  state.error = std::move(why);
  return state;
}

// The file's bytes, or why they cannot be had. Opened without blocking and checked to be a plain
// file: a FIFO or a device put there must not hang the reader.
base::Result<std::string> ReadPolicyFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be read, not whatever the path
  // names a moment later.
  if (::fstat(fd, &st) != 0) {
    return base::Error(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Error(path.string() + " is not a regular file");
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most 8192 bytes beyond the limit are ever held.
    if (bytes.size() > kMaxPolicyBytes) {
      return base::Error(fmt::format("{} is larger than {} bytes", path.string(), kMaxPolicyBytes));
    }
  }
  return bytes;
}

// stat follows links, so a link to a non-empty file is not empty; a stat failure also counts as
// not empty, which makes the watcher read the file.
bool EmptyFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

// Keys in insertion order; ok is false exactly when there is an error, and error appears only
// then.
nlohmann::ordered_json PolicyState::ToJson(const fs::path& path) const {
  nlohmann::ordered_json j;
  j["path"] = path.string();
  j["present"] = present;
  j["ok"] = !error.has_value();
  if (error) j["error"] = *error;
  j["deny"] = Names(deny);
  j["refusesAll"] = RefusesAll();
  return j;
}

// An empty document, one of comments only or a null one, and a deny key holding null, all give a
// present policy that refuses nothing. A list naming one type twice, in any letter case, stores
// its code once, since deny is a set.
PolicyState ParsePolicy(std::string_view text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const std::exception& e) {
    return Broken(e.what());
  }
  PolicyState state;
  state.present = true;
  // Nothing at all, or comments only.
  if (documents.empty()) return state;
  // A second document would be read by nobody; its deny list must not be silently ignored.
  if (documents.size() > 1) return Broken("the policy file holds more than one YAML document");
  const YAML::Node& root = documents.front();
  if (root.IsNull()) return state;
  if (!root.IsMap()) return Broken("the policy must be a mapping with the key deny");
  // Walking the nodes may throw; such a failure becomes a broken policy.
  try {
    bool seen = false;
    for (const auto& entry : root) {
      // A non-scalar key becomes the empty string and is reported as unknown key "".
      const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
      if (!EqualsIgnoreCase(key, kDenyKey)) {
        return Broken(fmt::format("unknown key \"{}\" (the only key is deny)", key));
      }
      if (seen) return Broken("the key deny is given more than once");
      seen = true;
      const YAML::Node& list = entry.second;
      if (list.IsNull()) continue;
      if (!list.IsSequence()) return Broken(std::string(kListShape));
      for (const auto& item : list) {
        if (!item.IsScalar()) return Broken(std::string(kListShape));
        const auto code = TypeCode(item.Scalar());
        if (!code) return Broken(fmt::format("deny: unknown task type \"{}\"", item.Scalar()));
        state.deny.insert(*code);
      }
    }
  } catch (const std::exception& e) {
    return Broken(e.what());
  }
  return state;
}

PolicyState LoadPolicy(const fs::path& path) {
  // lstat: a link whose target is gone is a policy that cannot be read, not an absent one.
  struct stat st {};
  // Only ENOENT means absent; any other lstat failure goes on to the read, whose error is
  // reported.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return PolicyState{};
  auto bytes = ReadPolicyFile(path);
  // Gone between the two looks: a removal, which refuses nothing, like a file never written.
  if (!bytes.ok()) {
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return PolicyState{};
    return Broken(bytes.error().text());
  }
  return ParsePolicy(*bytes);
}

std::string RefusalText(std::int64_t type, const PolicyState& state) {
  const std::string name = event::EventNameOrCode(type);
  if (state.RefusesAll()) {
    return fmt::format(
        "task type {} is refused: this host's policy ({}) is not valid, so every task is refused",
        name, kPolicyPath);
  }
  return fmt::format("task type {} is refused by this host's policy ({})", name, kPolicyPath);
}

// Follows the policy file through its directory: a watch on the file itself would be lost as
// soon as an editor replaces it, and could not see it appear.
class LocalPolicy::Watcher {
 public:
  explicit Watcher(LocalPolicy& policy) : policy_(policy) {}
  ~Watcher() { Stop(); }

  // Opens the inotify instance and the wake-up eventfd and watches the directory before starting
  // the thread. On a failure no thread exists and the descriptors already opened are closed by
  // Stop when the Watcher is destroyed.
  base::Status Start() {
    const fs::path& file = policy_.file_;
    name_ = file.filename().string();
    // A bare file name is watched through the current directory.
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0) return base::Error(std::string("inotify_init1: ") + std::strerror(errno));
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return base::Error(std::string("eventfd: ") + std::strerror(errno));
    if (inotify_add_watch(inotify_fd_, dir.c_str(),
                          IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                              IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
      return base::Error(fmt::format("watch {}: {}", dir.string(), std::strerror(errno)));
    }
    thread_ = std::thread([this] {
      base::RunGuarded([this] { Loop(); },
                       [this](const std::string& what, const std::string& stack) {
                         policy_.agentLog_.Errorf(
                             "panic during policyWatch recover:{},stackTrace:{}", what, stack);
                       });
    });
    return base::Ok();
  }

  // The eventfd write wakes the poll in Loop, which returns; the descriptors are closed only after
  // the join, so the thread never polls a closed one. A second call finds them at -1 and closes
  // nothing.
  void Stop() {
    if (stop_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    inotify_fd_ = stop_fd_ = -1;
  }

 private:
  void Loop() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        policy_.agentLog_.Errorf("task policy watch ended: poll: {}", std::strerror(errno));
        return;
      }
      // A stop request wins over pending events, which are left unread.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        policy_.agentLog_.Errorf("task policy watch ended: read: {}", std::strerror(errno));
        return;
      }
      bool changed = false;
      bool created = false;
      bool gone = false;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Each record is the fixed header plus len bytes of padded, null-terminated name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // A queue overflow means events were lost, so the file is read again.
        if (ev->mask & IN_Q_OVERFLOW) changed = true;
        // These concern the watched directory itself: deleted, moved, or no longer watched.
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone = true;
        // Records without a name are about the directory; records for other names in it are
        // ignored.
        if (ev->len == 0 || name_ != ev->name) continue;
        if (ev->mask & IN_CREATE) created = true;
        // Any event on the file besides its creation alone, such as a close after writing, a move
        // in or out, or a deletion.
        if (ev->mask & ~IN_CREATE) changed = true;
      }
      // A file just created and still empty is being written: its close follows. Read now it
      // would announce a policy nobody wrote. A link made in one step is read at once.
      if (created && !changed) changed = !EmptyFile(policy_.file_);
      // One reading for a burst of events: the file as it is now is all that counts.
      if (changed || gone) policy_.Reload();
      if (gone) {
        policy_.agentLog_.Errorf(
            "task policy watch ended: the directory of {} went away; changes are read at the "
            "next start",
            policy_.file_.string());
        return;
      }
    }
  }

  LocalPolicy& policy_;
  std::string name_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

LocalPolicy::LocalPolicy(fs::path file, log::Logger agent_log)
    : file_(std::move(file)), agentLog_(std::move(agent_log)) {}

// Stops the watch thread first, since it uses file_, agentLog_ and the mutexes of this object.
LocalPolicy::~LocalPolicy() { StopWatch(); }

// reload_mu_ is held through the read and the publish, so two concurrent reloads cannot publish an
// older reading over a newer one. readings_ counts every reading, changed or not; the log speaks
// only when the state differs from the last one, and always on the first.
void LocalPolicy::Reload() {
  base::MutexLock serial(reload_mu_);
  auto next = std::make_shared<const PolicyState>(LoadPolicy(file_));
  std::shared_ptr<const PolicyState> before;
  {
    base::MutexLock lock(mu_);
    before = state_;
    state_ = next;
    ++readings_;
  }
  if (before && *before == *next) return;
  const std::string path = file_.string();
  if (next->error) {
    agentLog_.Errorf("task policy {} not valid, every task is refused: {}", path, *next->error);
  } else if (!next->present) {
    agentLog_.Infof("task policy {} absent: no task type is refused", path);
  } else if (next->deny.empty()) {
    agentLog_.Infof("task policy {} loaded: no task type is refused", path);
  } else {
    agentLog_.Infof("task policy {} loaded: refused task types: {}", path,
                    fmt::join(Names(next->deny), ", "));
  }
}

// A call while a watch runs does nothing. The Watcher is kept only once it has started; a failed
// one is destroyed here, closing what it opened.
base::Status LocalPolicy::Watch() {
  base::MutexLock lock(watch_mu_);
  if (watcher_) return base::Ok();
  auto watcher = std::make_unique<Watcher>(*this);
  if (auto st = watcher->Start(); !st.ok()) return st;
  watcher_ = std::move(watcher);
  return base::Ok();
}

// Moved out under watch_mu_ and destroyed after it, so the thread's join does not hold the lock.
void LocalPolicy::StopWatch() {
  std::unique_ptr<Watcher> watcher;
  {
    base::MutexLock lock(watch_mu_);
    watcher = std::move(watcher_);
  }
  watcher.reset();
}

// The pointer is copied under mu_ and judged outside it; with no reading yet nothing is refused.
std::optional<std::string> LocalPolicy::Refusal(std::int64_t type) const {
  std::shared_ptr<const PolicyState> state;
  {
    base::MutexLock lock(mu_);
    state = state_;
  }
  if (!state || !state->Refuses(type)) return std::nullopt;
  return RefusalText(type, *state);
}

nlohmann::ordered_json LocalPolicy::State() const {
  std::shared_ptr<const PolicyState> state;
  {
    base::MutexLock lock(mu_);
    state = state_;
  }
  // Before the first reading the state is reported as a default PolicyState, not present and with
  // no error.
  return (state ? *state : PolicyState{}).ToJson(file_);
}

std::uint64_t LocalPolicy::Readings() const {
  base::MutexLock lock(mu_);
  return readings_;
}

}  // namespace oska::policy
