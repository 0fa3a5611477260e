/*
 * Checks periodically whether the configured client address still reaches the server and switches
 * to a reachable one when it does not. A shell probe pings the server from each address of the
 * default-route interfaces and prints the ones that answered as a comma list. getip parses that
 * list and sorts it. When the current address is missing from a non-empty list and no environment
 * variable pins it, ipCheck stores the first sorted address in memory. It then rewrites the YAML
 * configuration file, keeping a backup stamped with the time. IpCheck runs ipCheck through a
 * PeriodicRunner, and RegisterIpCheckMust delays the first run by 60 to 119 s.
 */
#include "task/ipcheck.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "base/input_file.h"
#include "log/time_format.h"
#include "utils/cmd.h"
#include "utils/safe_file.h"
#include "utils/text.h"

namespace oska::task {
namespace {

// The buffer is sized for the larger IPv6 form, so it also holds an IPv4 result. The text counts
// as an address when either family parses it completely.
bool IsIP(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// The script prints one line of reachable addresses joined by commas, or an empty line when none
// answered. The server host is shell-quoted into one word.
std::string ProbeScript(std::string_view server_host) {
  // The interfaces of the default routes, every address of theirs (v4 and v6) and a ping from
  // each; the host is one quoted word. The listing names an interface only on its numbered
  // header line ("2: eth0: <...>", "3: vlan7@eth0: <...>"), not on its inet6 lines, so each
  // address belongs to the header above it, matched by the whole name. IPv6 link-local
  // addresses are left out: they cannot carry traffic to a server beyond the link.
  return fmt::format(R"(server={}
reachable=""
for dev in $(ip route | grep default | awk '{{for (i = 1; i < NF; i++) if ($i == "dev") print $(i + 1)}}' | sort -u); do
  for addr in $(ip addr | awk -v dev="$dev" '/^[0-9]+:/ {{name = $2; sub(/:$/, "", name); sub(/@.*/, "", name); next}} name == dev && ($1 == "inet" || ($1 == "inet6" && $0 !~ / scope link/)) {{sub(/\/.*/, "", $2); print $2}}'); do
    if ping -c 3 -w 10 -I "$addr" -- "$server" >/dev/null 2>&1; then
      reachable="${{reachable:+$reachable,}}$addr"
    fi
  done
done
echo "$reachable")",
                     utils::ShellQuote(server_host));
}

ReachableIPs getip(const log::Logger& /*logger*/, utils::CommandRunner& runner,
                   const base::ContextPtr& ctx, const std::string& server_ip,
                   const std::string& client_ip) {
  ReachableIPs out;
  const std::string host = server_ip.substr(0, server_ip.find(':'));
  utils::CmdResult r = runner.RunCmdSysctl(ctx, ProbeScript(host), kProbeSeconds);
  // A failed run, a non-zero exit or empty output all give an empty result, which ipCheck treats
  // as "unchanged".
  if (r.error || r.exit_code != 0 || r.std_out.empty()) return out;
  std::string text(utils::Trim(r.std_out));
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  std::size_t start = 0;
  // The loop uses <= so the last piece after the final comma is read too. Empty pieces fail IsIP
  // and are dropped. For "a,b": "a" ends at comma 1, then "b" ends at size 3, and start = 4 ends
  // the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(start, comma - start);
    if (IsIP(part)) {
      if (part == client_ip) out.found = true;
      out.ips.push_back(std::move(part));
    }
    start = comma + 1;
  }
  std::sort(out.ips.begin(), out.ips.end());
  return out;
}

std::string BackupPath(const std::string& path, base::WallTime now) {
  // The name is the path, a dot and the local year-to-second stamp. The stamp is cut to its first
  // 14 characters, so no sub-second part is kept.
  return path + "." + log::FormatMillis(now, log::Zone::kLocal, "%Y%m%d%H%M%S").substr(0, 14);
}

base::Status RewriteClientIP(const std::string& path, const std::string& ip, base::WallTime now,
                             std::string* backup) {
  std::string before;
  {
    base::InputFile in(path);
    if (!in) return base::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return base::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    before = std::move(buf).str();
  }
  std::string after;
  try {
    YAML::Node doc = YAML::Load(before);
    // A document that is not a mapping cannot hold a base section, so the file is left untouched.
    if (!doc.IsMap()) return base::Error(path + ": the top level is not a mapping of keys");
    // Keys match without regard to case, as the loader reads them; the last spelling wins there.
    auto find = [](YAML::Node map, std::string_view key) -> std::optional<YAML::Node> {
      std::optional<YAML::Node> found;
      for (auto kv : map) {
        if (!kv.first.IsScalar()) continue;
        std::string k = kv.first.Scalar();
        std::transform(k.begin(), k.end(), k.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (k == key) found = kv.second;
      }
      return found;
    };
    auto base = find(doc, "base");
    if (!base || !base->IsMap()) return base::Error(path + ": no base section");
    // yaml-cpp nodes refer into the document, so assigning to the found node changes `doc`. A
    // missing key is added in lowercase.
    if (auto client_ip = find(*base, "client_ip")) {
      *client_ip = ip;
    } else {
      (*base)["client_ip"] = ip;
    }
    YAML::Emitter out;
    // The output uses four-space indentation and a trailing newline. Comments and the original
    // layout of the file are not kept by the Load and emit round trip.
    out.SetIndent(4);
    out << doc;
    if (!out.good()) return base::Error(path + ": " + out.GetLastError());
    after = std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return base::Error(fmt::format("{}: {}", path, e.what()));
  }

  const std::string kept = BackupPath(path, now);
  base::Status saved = utils::WriteNewFile(kept, before, 0600);
  // When the backup could not be written but a file with its name exists (for example, from a
  // rewrite in the same second), that file counts as the kept copy.
  if (!saved.ok() && !std::filesystem::exists(kept)) return saved;
  if (backup != nullptr) *backup = kept;
  // The file carries the broker credentials: owner-only also when it was wider before.
  if (auto st = utils::ReplaceFile(path, after, 0600); !st.ok()) return st;
  // This runs after the replace, so the file ends up 0600 even when an older file had wider
  // permissions.
  if (::chmod(path.c_str(), 0600) != 0) {
    return base::Error(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  }
  return base::Ok();
}

IpCheckOutcome ipCheck(config::AgentOptions& options, types::IPool* /*pool*/,
                       const log::Logger& logger, utils::CommandRunner& runner,
                       const base::ContextPtr& ctx, const IpCheckEnv& env) {
  const auto cfg = options.AgentConfig;
  // Each of these sections is required; without one of them nothing is probed.
  if (!cfg || !cfg->Base || !cfg->Mqtt || !cfg->Log || !cfg->Db) {
    return IpCheckOutcome::kNotChecked;
  }
  const std::string old_ip = config::LoadClientIP(*cfg->Base);
  ReachableIPs reachable = getip(logger, runner, ctx, cfg->Base->ServerIP, old_ip);
  if (reachable.found || reachable.ips.empty()) return IpCheckOutcome::kUnchanged;
  // An address set through the environment is left alone even when it no longer reaches the
  // server. This check happens only after the probe has shown that a change would be needed.
  if (env.env && env.env(config::EnvVarName("base", "client_ip"))) {
    return IpCheckOutcome::kPinned;
  }

  // Memory first: the new address holds from here on, whatever becomes of the file.
  const std::string& new_ip = reachable.ips.front();
  config::StoreClientIP(*cfg->Base, new_ip);
  logger.Debugf("ip change from: {} to: {}", old_ip, new_ip);

  std::string backup;
  // Without a clock, the backup stamp comes from the system clock.
  const base::WallTime now = env.clock != nullptr ? env.clock->Now() : base::SystemClock().Now();
  // A failed rewrite leaves the new address in memory, since it was stored above, and only the
  // file keeps the old one.
  if (auto st = RewriteClientIP(options.Config, new_ip, now, &backup); !st.ok()) {
    logger.Errorf("create agent.yaml templete error: {}", st.error().text());
    return IpCheckOutcome::kWriteFailed;
  }
  logger.Debug("change agent.yaml complete!");
  logger.Infof("client address changed from {} to {}: {} rewritten, the previous file kept as {}",
               old_ip, new_ip, options.Config, backup);
  return IpCheckOutcome::kChanged;
}

IpCheck::IpCheck(config::AgentOptions& options, types::IPool* pool, log::Logger logger,
                 IpCheckEnv env)
    : options_(options), pool_(pool), logger_(std::move(logger)), env_(std::move(env)) {
  if (!env_.runner) env_.runner = utils::NewSystemCommandRunner();
}

IpCheck::~IpCheck() { Stop(); }

void IpCheck::Start(const base::ContextPtr& stop, std::chrono::nanoseconds first_delay) {
  stop_ = stop;
  base::PeriodicOptions options;
  options.initial_delay = first_delay;
  options.interval = kIpCheckInterval;
  options.mode = base::PeriodicMode::kAfterEnd;
  options.name = "ipcheck";
  runner_ = std::make_unique<base::PeriodicRunner>(
      *env_.clock, stop, options,
      [this, first = true]() mutable {
        if (first) {
          first = false;
          logger_.Debug("start check ip!");
        }
        // The address before the check is read only so the pinned message can name it.
        const std::string before = options_.AgentConfig && options_.AgentConfig->Base
                                       ? config::LoadClientIP(*options_.AgentConfig->Base)
                                       : std::string();
        if (ipCheck(options_, pool_, logger_, *env_.runner, stop_, env_) ==
                IpCheckOutcome::kPinned &&
            !pinned_reported_) {
          pinned_reported_ = true;
          logger_.Infof("client_ip {} no longer reaches the server, but {} sets it: left as it is",
                        before, config::EnvVarName("base", "client_ip"));
        }
      },
      [logger = logger_](const std::string& what, const std::string& stack) {
        logger.Errorf("panic during ipCheck recover:{},stackTrace:{}", what, stack);
      });
}

void IpCheck::Stop() {
  if (runner_) runner_->Stop();
}

std::unique_ptr<IpCheck> RegisterIpCheckMust(config::AgentOptions& options, types::IPool* pool,
                                             const log::Logger& logger,
                                             const base::ContextPtr& stop, IpCheckEnv env) {
  // 61 is the first delay used when the random draw throws; otherwise the delay is 60 + r with r
  // below 60, so a draw of 17 gives 77 s.
  std::int64_t delay = 61;
  try {
    delay = 60 + static_cast<std::int64_t>(env.random->Uniform(60));
  } catch (const std::exception& e) {
    logger.Errorf("{}", e.what());
  }
  logger.Debugf("after {} seconds start check ip!", delay);
  auto check = std::make_unique<IpCheck>(options, pool, logger, std::move(env));
  check->Start(stop, std::chrono::seconds(delay));
  return check;
}

}  // namespace oska::task
