// Loading, checking and watching agent.yaml.
//
// Loading reads the file once per process. Keys are matched without regard to case, numbers and
// booleans may be written as quoted text, and for every key present in the file an environment
// variable named "<PREFIX>_<SECTION>_<KEY>" in upper case (prefix "oska-agent") replaces the
// file's value. A value that cannot be converted to its field's type is a broken installation:
// the error is printed on standard error and the process ends with status 1.
//
// The watch follows the file through in-place writes and through replacement (an editor that
// renames a new file over it) and hands every accepted change to the run loop over an
// unbuffered channel. The running configuration itself is never replaced.
//
// Ownership: a ConfigLoader owns its watcher thread; destroying the loader (or StopWatch) closes
// the change channel, stops the thread and joins it. The process-wide loader behind the free
// functions lives until the process exits.
// Thread-safety: TryLoadFromDisk, WatchConfig and StopWatch may be called from any thread. The
// change handler runs on the watcher thread only, as does the event observer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/options.h"

namespace oska::config {

inline constexpr std::string_view kEnvPrefix = "oska-agent";
// Changes closer together than this to the last accepted one are ignored.
inline constexpr std::chrono::milliseconds kDebounceTime{200};

// The environment variable that overrides `key` of `section`: "<PREFIX>_<SECTION>_<KEY>" in
// upper case, "." in the key replaced by "_".
std::string EnvVarName(std::string_view section, std::string_view key,
                       std::string_view prefix = kEnvPrefix);

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnv(const std::string& name);

// One file-system event on the configuration file, as the change handler sees it.
struct WatchEvent {
  bool write = false;   // a writer closed the file after writing it
  bool create = false;  // the file was created or moved into place
};

// What the change handler did with one event.
enum class WatchOutcome {
  kDebounced,    // too soon after the last accepted change
  kSameHash,     // the bytes equal those of the last accepted change
  kUnreadable,   // the file could not be read or parsed; nothing remembered
  kNotPassedOn,  // decoded, but not a write or the file holds no key; nothing remembered
  kPassedOn,     // remembered and taken by the receiver
  kStopped,      // remembered, but the watch was stopped before anyone took it
};

struct HandledEvent {
  WatchEvent event;
  WatchOutcome outcome;
  std::string hash;  // the file's hash, empty before it was computed or when unreadable
};

struct LoaderOptions {
  std::string env_prefix = std::string(kEnvPrefix);
  EnvLookup env = ProcessEnv;
  base::Clock* clock = nullptr;  // the system clock when null
  // Called on the watcher thread after every handled event.
  std::function<void(const HandledEvent&)> on_event;
};

class ConfigLoader {
 public:
  explicit ConfigLoader(LoaderOptions options = {});
  ~ConfigLoader();
  ConfigLoader(const ConfigLoader&) = delete;
  ConfigLoader& operator=(const ConfigLoader&) = delete;

  // Loads `options.Config` on the first call and sets the result into `options`; every later
  // call sets the same record (or returns the same error) without reading the file again.
  base::Status TryLoadFromDisk(AgentOptions& options);

  // Starts watching `options.Config` on the first call; every call returns the same channel.
  // When the watch cannot be set up the reason goes to standard error and the channel is
  // returned closed.
  std::shared_ptr<base::Channel<AgentConfig>> WatchConfig(const AgentOptions& options);

  // Closes the change channel and joins the watcher thread. Idempotent.
  void StopWatch();

 private:
  class Watcher;

  const LoaderOptions options_;
  base::Mutex load_mu_;
  bool loaded_ GUARDED_BY(load_mu_) = false;
  std::shared_ptr<AgentConfig> config_ GUARDED_BY(load_mu_);
  std::optional<base::Error> load_error_ GUARDED_BY(load_mu_);

  base::Mutex watch_mu_;
  std::shared_ptr<base::Channel<AgentConfig>> changes_ GUARDED_BY(watch_mu_);
  std::unique_ptr<Watcher> watcher_ GUARDED_BY(watch_mu_);
};

// Decodes the bytes of agent.yaml as TryLoadFromDisk does, environment overrides included, but
// returns a value that cannot be converted as an error instead of ending the process; `path`
// only names the file in the error texts.
base::Result<AgentConfig> DecodeConfig(const std::string& path, const std::string& bytes,
                                       const LoaderOptions& options = {});

// SHA-512 of the file as 128 lower-case hex digits; empty when it cannot be read.
std::string FileHash(const std::string& path);

// The process-wide loader.
ConfigLoader& ProcessLoader();
base::Status TryLoadFromDisk(AgentOptions& options);
std::shared_ptr<base::Channel<AgentConfig>> WatchConfig(const AgentOptions& options);

// Reports the first missing piece, in the order options, configuration, base, db, log, mqtt;
// empty when the configuration is complete.
std::vector<base::Error> Check(const AgentOptions* options);

}  // namespace oska::config
