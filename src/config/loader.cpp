/*
 * Reads the agent configuration file, turns its YAML into a tree with lower-cased keys, overlays
 * environment variables on the keys present, and decodes the tree into AgentConfig records by
 * walking each record's YamlFields. Conversion errors are gathered into one message, which ends
 * the process for the disk load and the watcher but is returned by DecodeConfig. ConfigLoader
 * loads once and caches the outcome. Its Watcher thread polls an inotify watch on the file's
 * directory together with an eventfd that stops it, and sends accepted content over the change
 * channel.
 */
#include "config/loader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <thread>
#include <type_traits>

#include "base/context.h"
#include "base/guard.h"
#include "base/input_file.h"

namespace oska::config {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The file's content as a tree with lower-cased keys, before it is decoded into records.
struct Setting {
  // Only the member matching kind is filled; a sequence keeps no items, so a list where a value or
  // section is expected fails in decoding.
  enum class Kind { kNull, kScalar, kMap, kSequence };
  Kind kind = Kind::kNull;
  std::string text;                         // kScalar
  std::map<std::string, Setting> children;  // kMap
};

Setting FromYaml(const YAML::Node& node) {
  Setting s;
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      s.kind = Setting::Kind::kScalar;
      s.text = node.Scalar();
      break;
    case YAML::NodeType::Map:
      s.kind = Setting::Kind::kMap;
      for (const auto& kv : node) {
        // Keys that are not plain values (a list as a key) name no setting.
        if (!kv.first.IsScalar()) continue;
        // Later spellings of the same key win, as they would in a map that ignores case.
        s.children[Lower(kv.first.Scalar())] = FromYaml(kv.second);
      }
      break;
    case YAML::NodeType::Sequence:
      s.kind = Setting::Kind::kSequence;
      break;
    default:
      break;
  }
  return s;
}

// Every key present in the file may be replaced by "<PREFIX>_<KEY>_<SUBKEY>" in upper case.
void ApplyEnv(Setting& s, const std::string& name, const LoaderOptions& options) {
  // Only leaves are looked up, so a key with an empty value or a list can be overridden but a
  // section cannot; key timeout under base gives OSKA-AGENT_BASE_TIMEOUT with the default prefix.
  if (s.kind == Setting::Kind::kMap) {
    for (auto& [key, child] : s.children) {
      std::string sub = key;
      std::replace(sub.begin(), sub.end(), '.', '_');
      ApplyEnv(child, name + "_" + sub, options);
    }
    return;
  }
  if (!options.env) return;
  // A set variable turns the leaf into a scalar, even an empty one, replacing whatever the file
  // held.
  if (auto value = options.env(Upper(name))) {
    s.kind = Setting::Kind::kScalar;
    s.text = *value;
    s.children.clear();
  }
}

base::Error ParseError(const std::string& cause) {
  return base::Error("error parsing configuration file " + cause, base::Error(cause));
}

std::optional<std::string> ReadWhole(const std::string& path, std::string* why) {
  base::InputFile in(path);
  if (!in) {
    if (why) *why = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    if (why) *why = "read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return std::move(buf).str();
}

base::Result<Setting> ParseSettings(const std::string& path, const std::string& bytes,
                                    const LoaderOptions& options) {
  Setting root;
  try {
    // YAML::Load throws on malformed text; the catch turns that into the same kind of parse error
    // as a top level that is not a mapping.
    YAML::Node doc = YAML::Load(bytes);
    if (doc.IsMap()) {
      root = FromYaml(doc);
    } else if (doc.IsNull() || !doc.IsDefined()) {
      root.kind = Setting::Kind::kMap;  // an empty file holds no key
    } else {
      return ParseError(path + ": the top level is not a mapping of keys");
    }
  } catch (const std::exception& e) {
    return ParseError(path + ": " + e.what());
  }
  // Overrides are applied after parsing and before decoding, with the prefix as the root name.
  ApplyEnv(root, options.env_prefix, options);
  return root;
}

// --- decoding -----------------------------------------------------------------------------

template <class T>
concept Record = requires(T& t) {
  T::YamlFields(t, [](auto&&...) {});
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

std::string_view KindName(Setting::Kind k) {
  switch (k) {
    case Setting::Kind::kNull:
      return "null";
    case Setting::Kind::kScalar:
      return "value";
    case Setting::Kind::kMap:
      return "map";
    case Setting::Kind::kSequence:
      return "list";
  }
  return "value";
}

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_unsigned_v<T>) {
    return "uint" + std::to_string(sizeof(T) * 8);
  } else {
    return "int" + std::to_string(sizeof(T) * 8);
  }
}

// Walks a record and the settings tree together, collecting every conversion error instead of
// stopping at the first, so one run reports all bad keys with their dotted paths.
class Decoder {
 public:
  const std::vector<std::string>& errors() const { return errors_; }

  template <class T>
  void Decode(const Setting& s, const std::string& where, T& out) {
    if constexpr (IsSharedPtr<T>::value) {
      // A section written without content stays absent, like a missing one.
      if (s.kind == Setting::Kind::kNull) return;
      auto value = std::make_shared<typename T::element_type>();
      Decode(s, where, *value);
      out = std::move(value);
    } else if constexpr (Record<T>) {
      if (s.kind == Setting::Kind::kNull) return;
      if (s.kind != Setting::Kind::kMap) {
        return Fail("'" + where + "' expected a map, got a " + std::string(KindName(s.kind)));
      }
      T::YamlFields(
          out, [&](std::string_view, auto& field, std::string_view tag, std::string_view = {}) {
            // Only the part of the tag before the first comma names the key, lower-cased to match
            // the tree, so tag "port,omitempty" looks up port; a "-" or empty tag has no key.
            std::string key = Lower(tag.substr(0, tag.find(',')));
            if (key == "-" || key.empty()) return;
            auto it = s.children.find(key);
            if (it == s.children.end()) return;
            Decode(it->second, where.empty() ? key : where + "." + key, field);
          });
    } else {
      DecodeScalar(s, where, out);
    }
  }

 private:
  template <class T>
  void DecodeScalar(const Setting& s, const std::string& where, T& out) {
    if (s.kind == Setting::Kind::kNull) {
      out = T{};
      return;
    }
    if (s.kind != Setting::Kind::kScalar) {
      return Fail("'" + where + "' expected a " + TypeName<T>() + ", got a " +
                  std::string(KindName(s.kind)));
    }
    const std::string& text = s.text;
    if constexpr (std::is_same_v<T, std::string>) {
      out = text;
    } else if constexpr (std::is_same_v<T, bool>) {
      // Compared after lower-casing, so TRUE and T also parse; an empty text is false, and words
      // such as yes are errors.
      static const std::map<std::string, bool> kBools = {
          {"", false},  {"1", true},  {"t", true},      {"true", true},
          {"0", false}, {"f", false}, {"false", false},
      };
      auto it = kBools.find(Lower(text));
      if (it == kBools.end()) return CannotParse(where, text, TypeName<T>());
      out = it->second;
    } else {
      static_assert(std::is_integral_v<T>);
      using Wide = std::conditional_t<std::is_unsigned_v<T>, std::uint64_t, std::int64_t>;
      Wide wide = 0;
      const char* first = text.data();
      const char* last = text.data() + text.size();
      // from_chars accepts no leading plus sign, so one is skipped by hand; a lone + then leaves
      // nothing and fails below.
      if (first != last && *first == '+') ++first;
      auto [ptr, ec] = std::from_chars(first, last, wide);
      // Range is checked first and only for fully consumed text: for uint8_t, "300" parses to 300,
      // above 255, while "30x" falls through to the plain parse error.
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && ptr == last &&
           (wide > static_cast<Wide>(std::numeric_limits<T>::max()) ||
            wide < static_cast<Wide>(std::numeric_limits<T>::min())))) {
        return Fail("cannot parse '" + where + "' as " + TypeName<T>() + ": \"" + text +
                    "\" is out of range");
      }
      if (ec != std::errc() || ptr != last || first == last) {
        return CannotParse(where, text, TypeName<T>());
      }
      out = static_cast<T>(wide);
    }
  }

  void CannotParse(const std::string& where, const std::string& text, const std::string& type) {
    Fail("cannot parse '" + where + "' as " + type + ": \"" + text + "\"");
  }
  void Fail(std::string text) { errors_.push_back(std::move(text)); }

  std::vector<std::string> errors_;
};

// All collected errors go into one message, one line per problem under the file's name.
base::Result<AgentConfig> DecodeSettings(const Setting& settings, const std::string& path) {
  AgentConfig cfg;
  Decoder decoder;
  decoder.Decode(settings, "", cfg);
  if (decoder.errors().empty()) return cfg;
  std::string text = "error decoding configuration file " + path + ":";
  for (const auto& e : decoder.errors()) text += "\n* " + e;
  return base::Error(text);
}

// Used for the disk load and the watcher, where a value that cannot be converted ends the process
// with status 1 after its errors are printed.
AgentConfig DecodeOrExit(const Setting& settings, const std::string& path) {
  auto cfg = DecodeSettings(settings, path);
  if (cfg.ok()) return std::move(*cfg);
  std::fprintf(stderr, "%s\n", cfg.error().text().c_str());
  std::fflush(nullptr);
  // _Exit, not exit: this also runs on the watcher thread, and exit's destructors would have
  // the process-wide loader join the very thread that is ending the process.
  std::_Exit(1);
}

// --- hashing ------------------------------------------------------------------------------

std::string Sha512Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha512(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

base::Result<AgentConfig> DecodeConfig(const std::string& path, const std::string& bytes,
                                       const LoaderOptions& options) {
  auto settings = ParseSettings(path, bytes, options);
  if (!settings.ok()) return settings.error();
  return DecodeSettings(*settings, path);
}

// Builds the name ApplyEnv looks up for a key: section mqtt and key keep.alive with the default
// prefix give OSKA-AGENT_MQTT_KEEP_ALIVE.
std::string EnvVarName(std::string_view section, std::string_view key, std::string_view prefix) {
  std::string sub(key);
  std::replace(sub.begin(), sub.end(), '.', '_');
  return Upper(std::string(prefix) + "_" + std::string(section) + "_" + sub);
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string FileHash(const std::string& path) {
  auto bytes = ReadWhole(path, nullptr);
  return bytes ? Sha512Hex(*bytes) : "";
}

// --- watching -----------------------------------------------------------------------------

// Owns the watcher thread and its descriptors; the destructor stops and joins the thread.
class ConfigLoader::Watcher {
 public:
  // options_ refers to the loader's own options, so the loader must outlive the watcher; Stop
  // cancels the context to end a blocked Send.
  Watcher(const LoaderOptions& options, std::string path,
          std::shared_ptr<base::Channel<AgentConfig>> changes)
      : options_(options),
        clock_(options.clock ? *options.clock : base::SystemClock()),
        path_(std::move(path)),
        changes_(std::move(changes)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  ~Watcher() { Stop(); }

  // Sets up the watch; the reason on failure.
  std::optional<std::string> Start() {
    // The file name is kept to filter the directory's events; a bare name is watched in the
    // current directory.
    std::filesystem::path file(path_);
    name_ = file.filename().string();
    std::string dir = file.has_parent_path() ? file.parent_path().string() : ".";
    inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0) return std::string("inotify_init1: ") + std::strerror(errno);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return std::string("eventfd: ") + std::strerror(errno);
    // The directory, not the file: a watch on the file's inode is lost as soon as an editor
    // replaces the file, while the directory reports writes and replacements alike.
    if (inotify_add_watch(
            inotify_fd_, dir.c_str(),
            IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
      return "watch " + dir + ": " + std::strerror(errno);
    }
    thread_ = std::thread([this] { Loop(); });
    return std::nullopt;
  }

  void Stop() {
    // Cancelling and closing the channel come before the join so that a thread blocked in Send
    // returns; the eventfd write wakes a thread blocked in poll.
    cancel_();
    changes_->Close();
    if (stop_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    // Resetting to -1 makes a second Stop, as after a failed Start followed by destruction, skip
    // the wake-up and the closes.
    inotify_fd_ = stop_fd_ = -1;
  }

 private:
  void Loop() {
    base::RunGuarded([this] { Watch(); },
                     [](const std::string& what, const std::string& stack) {
                       std::fprintf(stderr, "panic during WatchConfig recover:%s,stackTrace:%s\n",
                                    what.c_str(), stack.c_str());
                     });
  }

  void Watch() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "watch config file %s: poll: %s\n", path_.c_str(),
                     std::strerror(errno));
        return;
      }
      // A wake-up on the eventfd or a cancelled context ends the loop before any pending events
      // are read.
      if (fds[1].revents != 0 || ctx_->Done()) return;
      ssize_t n = read(inotify_fd_, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        std::fprintf(stderr, "watch config file %s: read: %s\n", path_.c_str(),
                     std::strerror(errno));
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Each record is a fixed header plus len bytes of name, so the next one starts past both.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // These mean the watched directory itself was removed, moved or unwatched; no later events
        // can come, so the thread ends.
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          std::fprintf(stderr, "watch config file %s: the directory went away\n", path_.c_str());
          return;
        }
        // Events without a name concern the directory itself, and other files in it are ignored.
        if (ev->len == 0 || name_ != ev->name) continue;
        WatchEvent event;
        event.write = (ev->mask & IN_CLOSE_WRITE) != 0;
        event.create = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        Handle(event);
        if (ctx_->Done()) return;
      }
    }
  }

  void Report(const WatchEvent& event, WatchOutcome outcome, std::string hash) {
    if (options_.on_event) options_.on_event(HandledEvent{event, outcome, std::move(hash)});
  }

  // Runs on the watcher thread only, so last_hash_ and last_change_ need no lock; each event
  // passes the filters in a fixed order and every return reports one outcome.
  void Handle(const WatchEvent& event) {
    const base::WallTime now = clock_.Now();
    // The window counts from the last accepted change, not the last event: with one accepted at
    // 1000 ms, an event at 1150 ms is dropped since 150 is below 200.
    if (now - last_change_ < kDebounceTime) return Report(event, WatchOutcome::kDebounced, "");

    std::string why;
    auto bytes = ReadWhole(path_, &why);
    std::string hash = bytes ? Sha512Hex(*bytes) : "";
    // Content equal to the last accepted change is not sent again, whatever the event kind.
    if (hash == last_hash_) return Report(event, WatchOutcome::kSameHash, hash);

    if (!bytes) {
      std::fprintf(stderr, "%s\n", ParseError(why).text().c_str());
      return Report(event, WatchOutcome::kUnreadable, hash);
    }
    auto settings = ParseSettings(path_, *bytes, options_);
    if (!settings.ok()) {
      // A half-edited file is not a change; the next write that parses is.
      std::fprintf(stderr, "%s\n", settings.error().text().c_str());
      return Report(event, WatchOutcome::kUnreadable, hash);
    }
    // A value that cannot be converted ends the process here, before the event kind is looked at.
    AgentConfig cfg = DecodeOrExit(*settings, path_);
    // Only a completed write with at least one top-level key is passed on; creations and moves
    // alone, and an empty file, are not remembered.
    if (!event.write || settings->children.empty()) {
      return Report(event, WatchOutcome::kNotPassedOn, hash);
    }
    // Time and hash are remembered before the send, so they stand even when the watch stops before
    // a receiver takes the change.
    last_change_ = now;
    last_hash_ = hash;
    // The channel is unbuffered, so this waits for the run loop to take the change or for Stop to
    // cancel the context.
    auto sent = changes_->Send(ctx_, std::move(cfg));
    Report(event, sent.ok() ? WatchOutcome::kPassedOn : WatchOutcome::kStopped, hash);
  }

  const LoaderOptions& options_;
  base::Clock& clock_;
  const std::string path_;
  std::string name_;
  const std::shared_ptr<base::Channel<AgentConfig>> changes_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  // Touched by the watcher thread only.
  std::string last_hash_;
  base::WallTime last_change_{};
};

// --- the loader ---------------------------------------------------------------------------

ConfigLoader::ConfigLoader(LoaderOptions options) : options_(std::move(options)) {}

ConfigLoader::~ConfigLoader() { StopWatch(); }

base::Status ConfigLoader::TryLoadFromDisk(AgentOptions& options) {
  // The mutex covers the whole first load, so concurrent first callers wait and then share its
  // outcome.
  base::MutexLock lock(load_mu_);
  if (!loaded_) {
    // loaded_ is set before reading, so a failure is cached and later calls return it without
    // retrying.
    loaded_ = true;
    std::string why;
    auto bytes = ReadWhole(options.Config, &why);
    if (!bytes) {
      load_error_ = ParseError(why);
    } else if (auto settings = ParseSettings(options.Config, *bytes, options_); !settings.ok()) {
      load_error_ = settings.error();
    } else {
      // Read and parse failures are kept as errors, but a decode failure ends the process in
      // DecodeOrExit.
      config_ = std::make_shared<AgentConfig>(DecodeOrExit(*settings, options.Config));
    }
  }
  if (load_error_) return *load_error_;
  options.AgentConfig = config_;
  return base::Ok();
}

std::shared_ptr<base::Channel<AgentConfig>> ConfigLoader::WatchConfig(const AgentOptions& options) {
  base::MutexLock lock(watch_mu_);
  // Later calls, even after a failed start or StopWatch, return this same channel, possibly
  // closed; this loader never restarts the watch.
  if (changes_) return changes_;
  changes_ = std::make_shared<base::Channel<AgentConfig>>(0);
  watcher_ = std::make_unique<Watcher>(options_, options.Config, changes_);
  if (auto why = watcher_->Start()) {
    std::fprintf(stderr, "watch config file %s fail: %s\n", options.Config.c_str(), why->c_str());
    // Stop closes the channel, which is how a caller learns the watch is not running.
    watcher_->Stop();
  }
  return changes_;
}

void ConfigLoader::StopWatch() {
  std::unique_ptr<Watcher> watcher;
  {
    base::MutexLock lock(watch_mu_);
    watcher = std::move(watcher_);
  }
  // Joined outside the lock: the thread may be in the observer, which may call back in.
  watcher.reset();
}

ConfigLoader& ProcessLoader() {
  static ConfigLoader loader;
  return loader;
}

base::Status TryLoadFromDisk(AgentOptions& options) {
  return ProcessLoader().TryLoadFromDisk(options);
}

std::shared_ptr<base::Channel<AgentConfig>> WatchConfig(const AgentOptions& options) {
  return ProcessLoader().WatchConfig(options);
}

// Returns at most one error, for the first missing piece, so a caller sees problems one at a time.
std::vector<base::Error> Check(const AgentOptions* options) {
  auto one = [](const char* text) { return std::vector<base::Error>{base::Error(text)}; };
  if (options == nullptr) return one("options pkg agentOptions is nil");
  const AgentConfig* cfg = options->AgentConfig.get();
  if (cfg == nullptr) return one("agentConfig yaml is nil");
  if (!cfg->Base) return one("options pkg agentConfig Base yaml is nil");
  if (!cfg->Db) return one("options pkg agentConfig Db yaml is nil");
  if (!cfg->Log) return one("options pkg agentConfig Log yaml is nil");
  if (!cfg->Mqtt) return one("options pkg agentConfig Mqtt yaml is nil");
  return {};
}

}  // namespace oska::config
