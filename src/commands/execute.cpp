#include <malloc.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "commands/commands.h"
#include "commands/database_console.h"
#include "commands/signals.h"
#include "commands/status.h"
#include "config/loader.h"
#include "control/build_info.h"
#include "utils/payload_key.h"

namespace oska::commands {

namespace {

using Action = std::function<base::Status()>;

struct CommandInfo {
  const char* name;
  const char* short_text;
  const char* example;
};

// The sub-commands in the order they are added to the tree.
constexpr CommandInfo kStart{"start", "Start the oska-agent",
                             "\n\t\t# run  the oska-agent\n\t\toska-agent\n\t\tor\n\t\toska-agent "
                             "start\n\t\t"};
constexpr CommandInfo kCheck{"check", "the oska-agent check command",
                             "\n\t\t# check\n\t\toska-agent check\n\t\t"};
constexpr CommandInfo kUpdate{"update", "the oska-agent update command",
                              "\n\t\t# update\n\t\toska-agent update\n\t\t"};
constexpr CommandInfo kRefresh{"refresh", "the oska-agent refresh command",
                               "\n\t\t# refresh\n\n\t\toska-agent refresh\n\t\t"};
constexpr CommandInfo kTemplete{"templete", "create the templete of agent server start",
                                "\n\t\t# create the templete for agent start\n\t\tagent "
                                "templete\n\t\t"};
constexpr CommandInfo kDatabase{
    "database", "the oska-agent database command",
    "\n\t\t# database\n\t\toska-agent database\n\t\topen\n\t\thelp\n\t\t"};

// `start`: load and check the configuration, then run until a signal or a client_ip change.
base::Status StartAction() {
  // The service runs two dozen threads that mostly wait. With glibc's default of eight arenas
  // per core, each thread that once allocated keeps an arena of its own, and the free pages in
  // it, for the life of the process; two arenas are plenty for the few threads that allocate at
  // the same time. Set before any thread starts.
  mallopt(M_ARENA_MAX, 2);
  config::AgentOptions options;
  options.Config = config::DefaultConfigPath();
  options.AgentConfig = std::make_shared<config::AgentConfig>();
  log::Logger logger = log::Default();
  if (auto st = config::TryLoadFromDisk(options); !st.ok()) {
    logger.Errorf("load from disk agent.yaml fail,err:{}", st.error().text());
    return st;
  }
  auto problems = config::Check(&options);
  // Results are cut into pieces of shading_mtu bytes; with 0 the cut would never advance.
  if (problems.empty() && options.AgentConfig->Mqtt->ShadingMTU == 0) {
    problems.emplace_back("options pkg agentConfig Mqtt shading_mtu must be at least 1");
  }
  if (!problems.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (i > 0) list += ' ';
      list += problems[i].text();
    }
    list += ']';
    std::string text = "配置解析错误:" + list;
    logger.Error(text);
    return base::Error(text);
  }
  // The payload key is a deployment setting; without it nothing can be decrypted or answered.
  auto key = utils::LoadPayloadKey();
  if (!key.ok()) {
    logger.Errorf("load payload key fail,err:{}", key.error());
    return key.error();
  }
  auto cipher = utils::AESCipher::Create(*key);
  if (!cipher.ok()) {
    logger.Errorf("load payload key fail,err:{}", cipher.error());
    return cipher.error();
  }
  SignalContext signals;
  return Run(signals.ctx(), options,
             std::make_shared<const utils::AESCipher>(std::move(cipher).value()));
}

CLI::App* AddCommand(CLI::App& root, const CommandInfo& info, Action action,
                     std::optional<base::Status>& outcome) {
  CLI::App* cmd = root.add_subcommand(info.name, info.short_text);
  cmd->footer(std::string("Examples:") + info.example);
  // Nothing after the command word is interpreted.
  cmd->prefix_command();
  cmd->callback([action = std::move(action), &outcome] { outcome = action(); });
  return cmd;
}

}  // namespace

int MessageChannelCapacity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) return 0;
  return 1;
}

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.empty()) args.emplace_back("start");
  // Signals must be blocked before any thread exists so that only the signal waiter sees them.
  if (args.front() == "start") BlockTerminationSignals();

  CLI::App root("Oska Agent CLI", "agent");
  std::optional<base::Status> outcome;
  AddCommand(root, kStart, StartAction, outcome);
  AddCommand(
      root, kCheck, [] { return cli::ShowLocalCVEList(cli::CVECachePath()); }, outcome);
  AddCommand(root, kUpdate, cli::UpdateRun, outcome);
  AddCommand(root, kRefresh, cli::RefreshRun, outcome);
  AddCommand(root, kTemplete, templeteRun, outcome);
  AddCommand(root, kDatabase, dbCliRun, outcome);
  // `status` takes options of its own and answers with an exit status of its own (3: no agent).
  std::optional<int> status_exit;
  bool status_json = false;
  int status_audit = 0;
  CLI::App* status = root.add_subcommand("status", "Show what the running oska-agent is doing");
  status->footer(
      "Examples:\n\t\t# what the agent is doing\n\t\toska-agent status\n\t\t# the same for "
      "scripts, with the last 20 audit lines\n\t\toska-agent status --json --audit 20\n\t\t");
  status->add_flag("--json", status_json, "print the status as one JSON object");
  status->add_option("--audit", status_audit, "also show the last N lines of the audit log")
      ->check(CLI::Range(1, control::kMaxAuditLines));
  status->callback([&] {
    status_exit = StatusRun(status_json, status_audit);
    outcome = base::Ok();
  });
  std::string version = control::VersionText();
  if (!version.empty() && version.back() == '\n') version.pop_back();
  root.set_version_flag("-V,--version", version,
                        "print the version of the agent and its libraries");
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  help->prefix_command();
  auto root_help = [&root] {
    // App::help() describes the selected sub-command once one was parsed; ask the formatter.
    return root.get_formatter()->make_help(&root, "agent", CLI::AppFormatMode::Normal);
  };
  help->callback([&outcome, &root_help] {
    std::fputs(root_help().c_str(), stdout);
    outcome = base::Ok();
  });

  // An unknown word in the place of the command is an error, as is any other parse failure.
  if (args.front().empty() || args.front()[0] != '-') {
    bool known = false;
    for (const CLI::App* sub : root.get_subcommands({})) known |= sub->get_name() == args.front();
    if (!known) {
      std::fprintf(stderr, "Error: unknown command \"%s\" for \"agent\"\n", args.front().c_str());
      std::fprintf(stderr, "Run 'agent --help' for usage.\n");
      return 1;
    }
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = root.exit(e);
    return code == 0 ? 0 : 1;
  }
  if (status_exit.has_value()) return *status_exit;
  if (!outcome.has_value()) {
    std::fputs(root_help().c_str(), stdout);
    return 0;
  }
  if (!outcome->ok()) {
    std::fprintf(stderr, "Error: %s\n", outcome->error().text().c_str());
    log::Default().Fatal(outcome->error().text());
  }
  return 0;
}

}  // namespace oska::commands
