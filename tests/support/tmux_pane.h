// A real terminal for tests of interactive programs: one pane of a private tmux server (its own
// socket in a temporary directory), driven with send-keys and read with capture-pane. The pane
// stays after its program exits, so the exit status can be read.
//
// Not thread-safe: one test thread owns a pane. The destructor ends the tmux server.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped.h"

namespace oska::testing {

// `text` as one single-quoted shell word.
inline std::string ShellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class TmuxPane {
 public:
  // Starts `command` (a shell command line) in a new 160x50 pane. A shell around it records
  // the exit status: tmux itself may report a pane dead before it has reaped the program. The
  // shell survives an interrupt meant for the program (a caught signal is reset for the program).
  static std::unique_ptr<TmuxPane> Start(const std::string& command) {
    auto pane = std::unique_ptr<TmuxPane>(new TmuxPane());
    std::ofstream(pane->dir_.File("tmux.conf")) << "set -g remain-on-exit on\n"
                                                << "set -g history-limit 5000\n";
    const std::string wrapped =
        "trap true INT; " + command + "; echo $? > " + ShellWord(pane->dir_.File("status"));
    if (!pane->Tmux("-f " + ShellWord(pane->dir_.File("tmux.conf")) +
                    " new-session -d -s t -x 160 -y 50 " + ShellWord(wrapped))) {
      return nullptr;
    }
    return pane;
  }
  ~TmuxPane() { Tmux("kill-server"); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Types `text` literally.
  bool Type(const std::string& text) { return Tmux("send-keys -t t -l " + ShellWord(text)); }
  // Sends named keys: "Enter", "Tab", "Up", "C-c", ...
  bool Keys(const std::string& keys) { return Tmux("send-keys -t t " + keys); }
  // Types `text` and Enter.
  bool Line(const std::string& text) { return Type(text) && Keys("Enter"); }

  // Everything the pane shows and has scrolled away, without colours.
  std::string Screen() {
    std::string out;
    Tmux("capture-pane -p -J -t t -S - -E -", &out);
    return out;
  }
  // Waits until the screen holds `text` `times` times.
  bool WaitFor(const std::string& text, int times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Eventually([&] { return Count(Screen(), text) >= times; }, limit);
  }
  static int Count(const std::string& screen, const std::string& text) {
    int n = 0;
    for (auto pos = screen.find(text); pos != std::string::npos; pos = screen.find(text, pos + 1)) {
      ++n;
    }
    return n;
  }
  // The program's exit status once it has ended, 128 + the signal when one ended it.
  std::optional<int> ExitStatus(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<int> status;
    Eventually(
        [&] {
          const std::string text = ReadFile(dir_.File("status"));
          if (text.empty() || text.back() != '\n') return false;
          status = std::atoi(text.c_str());
          return true;
        },
        limit);
    return status;
  }

  // The pane's state and its program's, for failure messages.
  std::string Describe() {
    std::string pane;
    Tmux("list-panes -F '#{pane_dead}:#{pane_dead_status}:#{pane_pid}'", &pane);
    std::string out = "pane " + pane;
    const std::string pid = pane.substr(pane.rfind(':') + 1, pane.find('\n') - pane.rfind(':') - 1);
    out += "stat " + ReadFile("/proc/" + pid + "/stat") + "\nwchan " +
           ReadFile("/proc/" + pid + "/wchan") + "\nstack " + ReadFile("/proc/" + pid + "/stack");
    return out;
  }

 private:
  TmuxPane() : dir_("oska-tmux") {}

  bool Tmux(const std::string& args, std::string* out = nullptr) {
    const std::string cmd = "tmux -S " + ShellWord(dir_.File("sock")) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = ::pclose(p);
    if (out != nullptr) *out = text;
    return rc == 0;
  }

  TempDir dir_;
};

}  // namespace oska::testing
