#include <fmt/format.h>
#include <malloc.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "commands/commands.h"
#include "commands/configtest.h"
#include "commands/database_console.h"
#include "commands/signals.h"
#include "commands/status.h"
#include "config/loader.h"
#include "control/build_info.h"
#include "log/setup.h"
#include "utils/payload_key.h"

namespace oska::commands {

namespace {

using Action = std::function<base::Status()>;

struct CommandInfo {
  const char* name;
  const char* short_text;
  // What `help NAME` and `NAME --help` add to the short text: what the command does, what it
  // reads and writes, and its exit statuses.
  const char* long_text;
  const char* example;
};

// The sub-commands in the order they are added to the tree.
constexpr CommandInfo kStart{
    "start", "Start the oska-agent",
    "Runs the agent in the foreground until SIGTERM or SIGINT (the service manager runs it so).\n"
    "Reads etc/agent.yaml and etc/payload.key under the install root (/opt/oska-agent); keeps\n"
    "the message store in db.path and writes its log to log.agent_log_path and standard output.\n"
    "Connects to the broker of the mqtt section and runs the tasks the server sends.\n"
    "SIGHUP opens the log files again (for log rotation tools). An in-place write of agent.yaml\n"
    "that changes base.client_ip ends the run, so that the service manager starts it anew.\n"
    "\n"
    "Exit status: 0 after a signal; 1 when the configuration or the payload key is unusable,\n"
    "when start-up fails (store, broker settings, trust store: one line names the cause), or\n"
    "when base.client_ip was edited.",
    "\n\t\t# run  the oska-agent\n\t\toska-agent\n\t\tor\n\t\toska-agent start\n\t\t"};
constexpr CommandInfo kCheck{
    "check", "the oska-agent check command",
    "Prints the CVE list of this host as last fetched from the management server, from\n"
    "etc/CVEcache_infos under the install root. Contacts nobody and changes nothing.\n"
    "\n"
    "Exit status: 0 when the list was printed, 1 when the cache file cannot be read.",
    "\n\t\t# check\n\t\toska-agent check\n\t\t"};
constexpr CommandInfo kUpdate{
    "update", "the oska-agent update command",
    "Fetches this host's open CVEs from the server in base.server_ip (HTTPS), lets you pick\n"
    "some interactively and sends the server a request to repair them. Reads etc/agent.yaml;\n"
    "changes nothing on this host itself (the repair arrives later as a task).\n"
    "\n"
    "Exit status: 0 when the request was sent or nothing was chosen, 1 on a failure.",
    "\n\t\t# update\n\t\toska-agent update\n\t\t"};
constexpr CommandInfo kRefresh{
    "refresh", "the oska-agent refresh command",
    "Fetches this host's open CVEs from the server in base.server_ip (HTTPS), writes them to\n"
    "etc/CVEcache_infos under the install root and prints them.\n"
    "\n"
    "Exit status: 0 when the list was fetched and saved, 1 on a failure.",
    "\n\t\t# refresh\n\n\t\toska-agent refresh\n\t\t"};
constexpr CommandInfo kTemplete{
    "templete", "create the templete of agent server start",
    "Writes a configuration template with placeholder values to ./agent.yaml in the current\n"
    "directory, replacing a file of that name. Edit every *_value placeholder (see the\n"
    "README), copy it to etc/agent.yaml and run `oska-agent configtest`.\n"
    "\n"
    "Exit status: 0 when the file was written, 1 otherwise.",
    "\n\t\t# create the templete for agent start\n\t\tagent templete\n\t\t"};
constexpr CommandInfo kDatabase{
    "database", "the oska-agent database command",
    "An interactive console over the message store in db.path (type `help` in it): list,\n"
    "show and delete stored tasks and result shards. Reads etc/agent.yaml; changes the store\n"
    "only when told to.\n"
    "\n"
    "Exit status: 0 at the end of input or `exit`, 1 when the console cannot start.",
    "\n\t\t# database\n\t\toska-agent database\n\t\topen\n\t\thelp\n\t\t"};
constexpr CommandInfo kConfigTest{
    "configtest", "Check agent.yaml and the payload key without starting the agent",
    "Loads etc/agent.yaml (with its environment overrides) and etc/payload.key as `start`\n"
    "would, and lists every problem found, one per line as FILE: KEY: WHAT: missing sections,\n"
    "template placeholders, an empty agent_uuid, a port that is not a number, an unsupported\n"
    "transport, a key file that is missing or open to others, a pass_word that does not\n"
    "decrypt with the payload key. Starts nothing, connects nowhere and does not open the\n"
    "message store, so it is safe while the agent runs.\n"
    "\n"
    "Exit status: 0 when nothing needs mending, 1 when a problem was found.",
    "\n\t\t# check the configuration before a (re)start\n\t\toska-agent configtest\n\t\t"};
constexpr CommandInfo kStatus{
    "status", "Show what the running oska-agent is doing",
    "Asks the running agent over its control socket (var/run under the install root, root\n"
    "only) for its broker session (connecting or connected), tasks, queue, stored results,\n"
    "last heartbeat and worker pool, and prints them. Changes nothing.\n"
    "\n"
    "Exit status: 0 when the agent answered, 3 when no agent is running, 4 when the caller may\n"
    "not ask, 1 on any other failure.",
    "\n\t\t# what the agent is doing\n\t\toska-agent status\n\t\t# the same for scripts, with "
    "the last 20 audit lines\n\t\toska-agent status --json --audit 20\n\t\t"};

std::string FooterOf(const CommandInfo& info) {
  return std::string(info.long_text) + "\n\nExamples:" + info.example;
}

// `start`: load and check the configuration, then run until a signal or a client_ip change.
base::Status StartAction() {
  // The service runs two dozen threads that mostly wait. With glibc's default of eight arenas
  // per core, each thread that once allocated keeps an arena of its own, and the free pages in
  // it, for the life of the process. Even a second arena, made the first time two threads meet
  // on the allocator's lock, holds about a megabyte of an idle agent; the threads allocate
  // little and seldom, so one arena serves them all. Set before any thread starts.
  mallopt(M_ARENA_MAX, 1);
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
  // A password that cannot be decrypted would fail the broker session later, after the log and
  // the store are set up; said here, the error can say what the value must be.
  if (const config::Mqtt& m = *options.AgentConfig->Mqtt;
      !m.UserName.empty() && !m.PassWord.empty()) {
    if (auto plain = cipher->Decrypt(m.PassWord); !plain.ok()) {
      logger.Errorf("mqtt密码解密失败:{}", plain.error().text());
      return base::Error(
          fmt::format("mqtt pass_word in {} does not decrypt with the payload key "
                      "({}): {}",
                      options.Config, plain.error().text(), kPasswordExpected));
    }
  }
  if (options.AgentConfig->Base->UUID.empty()) {
    logger.Warn(
        "base.agent_uuid is empty: connecting under a generated client ID that the server does "
        "not know; run `oska-agent configtest`");
  }
  SignalContext signals([] {
    const int files = log::ReopenLogFiles();
    log::Default().Infof("SIGHUP received: {} log files opened again", files);
  });
  return Run(signals.ctx(), options,
             std::make_shared<const utils::AESCipher>(std::move(cipher).value()));
}

CLI::App* AddCommand(CLI::App& root, const CommandInfo& info, Action action,
                     std::optional<base::Status>& outcome) {
  CLI::App* cmd = root.add_subcommand(info.name, info.short_text);
  cmd->footer(FooterOf(info));
  // Nothing after the command word is interpreted here: the words were checked before parsing.
  cmd->prefix_command();
  cmd->callback([action = std::move(action), &outcome] { outcome = action(); });
  return cmd;
}

// The help text of `cmd` as `NAME --help` shows it.
std::string HelpOf(const CLI::App& root, const CLI::App* cmd) {
  return root.get_formatter()->make_help(cmd, "agent " + cmd->get_name(),
                                         CLI::AppFormatMode::Normal);
}

// The commands take no flags (status excepted, which declares its own). Words after the command
// that look like flags are refused, as the usual command frameworks refuse an unknown flag;
// other words are ignored. "--" ends the flags. Returns the error text, or nullopt when the
// words are acceptable; sets `wants_help` for -h or --help.
std::optional<std::string> CheckFlags(const std::vector<std::string>& words, bool& wants_help) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    if (w == "-h" || w == "--help") {
      wants_help = true;
      continue;
    }
    if (w[1] == '-') return "unknown flag: " + w.substr(0, w.find('='));
    return fmt::format("unknown shorthand flag: '{}' in {}", w[1], w);
  }
  return std::nullopt;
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

  CLI::App root("Oska Agent CLI", "agent");
  std::optional<base::Status> outcome;
  AddCommand(root, kStart, StartAction, outcome);
  AddCommand(
      root, kCheck, [] { return cli::ShowLocalCVEList(cli::CVECachePath()); }, outcome);
  AddCommand(root, kUpdate, cli::UpdateRun, outcome);
  AddCommand(root, kRefresh, cli::RefreshRun, outcome);
  AddCommand(root, kTemplete, templeteRun, outcome);
  AddCommand(root, kDatabase, dbCliRun, outcome);
  std::optional<int> exit_status;
  AddCommand(
      root, kConfigTest,
      [&exit_status] {
        exit_status = ConfigTestRun(std::cout, std::cerr);
        return base::Ok();
      },
      outcome);
  // `status` takes options of its own and answers with an exit status of its own (3: no agent).
  bool status_json = false;
  int status_audit = 0;
  CLI::App* status = root.add_subcommand(kStatus.name, kStatus.short_text);
  status->footer(FooterOf(kStatus));
  status->add_flag("--json", status_json, "print the status as one JSON object");
  status->add_option("--audit", status_audit, "also show the last N lines of the audit log")
      ->check(CLI::Range(1, control::kMaxAuditLines));
  status->callback([&] {
    exit_status = StatusRun(status_json, status_audit);
    outcome = base::Ok();
  });
  std::string version = control::VersionText();
  if (!version.empty() && version.back() == '\n') version.pop_back();
  root.set_version_flag("-V,--version", version,
                        "print the version of the agent and its libraries");
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  help->footer(
      "Prints the help of the command named after it, or the list of commands.\n\nExamples:"
      "\n\t\t# what start does\n\t\toska-agent help start\n\t\t");
  help->prefix_command();
  auto root_help = [&root] {
    // App::help() describes the selected sub-command once one was parsed; ask the formatter.
    return root.get_formatter()->make_help(&root, "agent", CLI::AppFormatMode::Normal);
  };
  auto find_command = [&root](const std::string& name) -> const CLI::App* {
    for (const CLI::App* sub : root.get_subcommands({})) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  };

  // An unknown word in the place of the command is an error, as is any other parse failure.
  if (args.front().empty() || args.front()[0] != '-') {
    const CLI::App* cmd = find_command(args.front());
    if (cmd == nullptr) {
      std::fprintf(stderr, "Error: unknown command \"%s\" for \"agent\"\n", args.front().c_str());
      std::fprintf(stderr, "Run 'agent --help' for usage.\n");
      return 1;
    }
    // `help NAME` describes NAME and never runs it.
    if (cmd == help) {
      std::string topic;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (!args[i].empty() && args[i][0] != '-') {
          topic = args[i];
          break;
        }
      }
      if (topic.empty()) {
        std::fputs(root_help().c_str(), stdout);
        return 0;
      }
      const CLI::App* about = find_command(topic);
      if (about == nullptr) {
        std::fprintf(stderr, "Error: unknown help topic \"%s\"\n", topic.c_str());
        std::fprintf(stderr, "Run 'agent --help' for usage.\n");
        return 1;
      }
      std::fputs(HelpOf(root, about).c_str(), stdout);
      return 0;
    }
    if (cmd != status) {
      bool wants_help = false;
      if (auto bad = CheckFlags(args, wants_help)) {
        std::fprintf(stderr, "Error: %s\n", bad->c_str());
        std::fprintf(stderr, "Run 'agent %s --help' for usage.\n", args.front().c_str());
        return 1;
      }
      if (wants_help) {
        std::fputs(HelpOf(root, cmd).c_str(), stdout);
        return 0;
      }
      // The other words are ignored, those after "--" too.
      args.resize(1);
    }
  }
  // Signals must be blocked before any thread exists so that only the signal waiter sees them.
  if (args.front() == "start") BlockTerminationSignals();

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = root.exit(e);
    return code == 0 ? 0 : 1;
  }
  if (exit_status.has_value()) return *exit_status;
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
