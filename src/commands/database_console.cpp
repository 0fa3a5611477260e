/*
 * Runs the interactive database console on top of the editline library. dbCliRun installs an
 * interrupt handler and a key reader that together let Ctrl-C end the read, and wires in
 * completion and a history file. It then loops: each line read is added to the history and passed
 * to DbConsole::Handle. Handle splits the line into shell words, checks each command's word count
 * and passes the arguments to kv_, printing the text returned through Print. The loop stops at the
 * end of input, on an interrupt, or when Handle returns false.
 */
#include "commands/database_console.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "base/paths.h"
#include "commands/shell_words.h"
#include "utils/safe_file.h"

namespace oska::commands {

namespace {

constexpr std::string_view kVersion = "2.3.0";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kReset = "\x1b[0m";

#if defined(__clang__)
constexpr std::string_view kToolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kToolchain = "gcc " __VERSION__;
#else
constexpr std::string_view kToolchain = "c++";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

constexpr std::string_view kHelp =
    "Please Enter one of the commands to get help: show, set, get, export, open, openpath, close, "
    "put, delete, version";

// The length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  // Expects i < s.size(). Rejects bad lead or continuation bytes, a sequence cut short by the end,
  // overlong forms, surrogates and values above U+10FFFF. C3 A9 decodes to 0xE9 and gives 2, while
  // C0 80 decodes to 0, below the two-byte least of 0x80, and gives 0.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // The smallest value each sequence length may carry, indexed by length.
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Unsigned parsing refuses a sign, blanks and trailing text, so "10" gives 10 while "-1", "1x" and
// "" give no value.
std::optional<std::uint64_t> ParseLimit(const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// ---- line editor ---------------------------------------------------------------------------

const std::vector<std::string> kNoWords;

// The words before the one being completed, set by Complete for the generator.
std::vector<std::string> g_previous_words;

// The editor calls this with state 0 for the first match and higher values after, so the word list
// and position live in statics between calls. The list depends on how many words come before the
// cursor. None gives the top-level commands, one gives that command's sub-words, and more give
// nothing. Each match is a strdup copy, which the editor takes over.
char* CompletionGenerator(const char* text, int state) {
  static std::size_t next = 0;
  static const std::vector<std::string>* words = nullptr;
  if (state == 0) {
    next = 0;
    if (g_previous_words.empty()) {
      words = &CompletionWords("");
    } else if (g_previous_words.size() == 1) {
      words = &CompletionWords(g_previous_words[0]);
    } else {
      words = &kNoWords;
    }
  }
  const std::size_t len = std::strlen(text);
  while (next < words->size()) {
    const std::string& w = (*words)[next++];
    if (w.compare(0, len, text) == 0) return ::strdup(w.c_str());
  }
  return nullptr;
}

char** Complete(const char* text, int start, int) {
  // Only the completion tree is offered; never file names.
  rl_attempted_completion_over = 1;
  // `start` is where the word being completed begins, and only the text before it is split. A line
  // that cannot be split, such as one with an open quote, gets no matches.
  auto before = SplitShellWords(std::string_view(rl_line_buffer, static_cast<std::size_t>(start)));
  if (!before.ok()) return nullptr;
  g_previous_words = std::move(before).value();
  return rl_completion_matches(text, CompletionGenerator);
}

volatile sig_atomic_t g_interrupted = 0;
// Written by the interrupt handler so that a read waiting for a key wakes up, whenever the
// interrupt comes.
int g_wake[2] = {-1, -1};
// Only a sig_atomic_t store and a write happen here. errno is saved because write may change the
// value the interrupted code was about to read. The pipe is non-blocking, so a full pipe cannot
// stall the handler.
void OnInterrupt(int) {
  g_interrupted = 1;
  if (g_wake[1] >= 0) {
    const int saved = errno;
    (void)::write(g_wake[1], "x", 1);
    errno = saved;
  }
}

// The editor's own reader would retry a read that an interrupt cut short; this one ends the
// line there as if the input had ended.
int ReadKey(FILE* in) {
  const int fd = ::fileno(in);
  for (;;) {
    if (g_interrupted != 0) return EOF;
    // Waits on the input and the wake pipe together, so an interrupt that lands before poll starts
    // still wakes it through the byte already in the pipe.
    pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return EOF;
    }
    if (g_interrupted != 0) return EOF;
    if (fds[0].revents == 0) continue;
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error also ends the line.
    return EOF;
  }
}

// The history file sits at a fixed name in a world-writable directory: opened without following
// a link and only when it is our own regular file, it cannot be turned into a write elsewhere.
// The editor then reads and writes it through the descriptor's own /proc name.
class History {
 public:
  History() {
    // On failure the console runs without history: fd_ stays invalid and Add stops writing the
    // file.
    auto fd = utils::OpenOwnFile(ConsoleHistoryPath(), O_RDWR | O_CREAT, 0600);
    if (!fd.ok()) {
      std::cerr << "history not kept: " << fd.error().text() << std::endl;
      return;
    }
    fd_ = std::move(fd).value();
    name_ = fmt::format("/proc/self/fd/{}", fd_.get());
    ::read_history(name_.c_str());
  }
  void Add(const char* line) {
    // Empty lines are not recorded, and the whole history is rewritten after each line added.
    if (*line == '\0') return;
    ::add_history(line);
    if (fd_.valid()) ::write_history(name_.c_str());
  }

 private:
  base::UniqueFd fd_;
  std::string name_;
};

}  // namespace

std::filesystem::path ConsoleDatabasePath() { return base::AgentPath("var/db/oska.db"); }
std::filesystem::path ConsoleHistoryPath() { return base::HostPath("/tmp/agentdb-cli.tmp"); }

// The lists are function statics, so the returned references stay valid for the life of the
// program. Completion offers only `prefix` and `range` after `show`.
const std::vector<std::string>& CompletionWords(std::string_view parent) {
  static const std::vector<std::string> top = {"show",   "help",    "get",     "export",
                                               "put",    "exit",    "quit",    "set",
                                               "delete", "version", "openpath"};
  static const std::vector<std::string> show = {"prefix", "range"};
  if (parent.empty()) return top;
  if (parent == "show") return show;
  return kNoWords;
}

// Gives the last path component for the prompt: "/var/db/x.db/" gives "x.db", "" gives "." and
// "///" gives "/".
std::string PromptName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Quotes the line for messages. Valid multi-byte UTF-8 is copied as is, invalid bytes and control
// characters become \xNN, and common escapes are named: "a", a tab, "b" and byte FF give
// "a\tb\xff" in quotes.
std::string QuoteLine(std::string_view line) {
  std::string out = "\"";
  for (std::size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    const std::size_t n = Utf8Length(line, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void DbConsole::Print(const std::string& result) {
  out_ << result;
  // Adds a line break only when the result lacks one, so an empty result prints an empty line.
  if (result.empty() || result.back() != '\n') out_ << '\n';
}

bool DbConsole::Handle(const std::string& line) {
  // These four are matched against the raw line, so a line with extra blanks goes on to the word
  // split instead. Only `exit` returns false, which ends dbCliRun's loop; `quit` returns true.
  if (line == "version") {
    out_ << fmt::format("Version {}. {} {} {}\n", kVersion, kToolchain, kArch, "linux");
    return true;
  }
  if (line == "help") {
    out_ << kHelp << '\n';
    return true;
  }
  if (line == "quit") return true;
  if (line == "exit") return false;

  auto parsed = SplitShellWords(line);
  if (!parsed.ok()) {
    out_ << "This line cannot be split into words: " << parsed.error().text() << '\n';
    return true;
  }
  const std::vector<std::string>& w = *parsed;
  if (w.empty()) return true;
  const std::string& cmd = w[0];
  const std::size_t n = w.size();
  // The optional FORMAT argument, empty when the line has no word at that index.
  auto format_at = [&w](std::size_t i) { return i < w.size() ? std::string_view(w[i]) : ""; };

  if (cmd == "show") {
    Show(w);
  } else if (cmd == "put") {
    // Accepted and ignored; `set` writes.
  } else if (cmd == "set") {
    if (n != 3) {
      out_ << fmt::format("This arg is bad format. Please use '{} KEY VALUE'\n", cmd);
    } else {
      Print(kv_.Set(w[1], w[2]));
    }
  } else if (cmd == "get") {
    if (n != 2 && n != 3) {
      out_ << "This arg is bad format. Please use 'get KEY FORMAT'\n";
    } else {
      Print(kv_.Get(w[1], format_at(2)));
    }
  } else if (cmd == "export") {
    if (n != 3) {
      out_ << "This arg is bad format. Please use 'export the key file name '\n";
    } else {
      Print(kv_.Export(w[1], w[2]));
    }
  } else if (cmd == "delete") {
    if (n != 2) {
      out_ << "This arg is bad format. Please use 'delete KEY'";
    } else {
      Print(kv_.Delete(w[1]));
    }
  } else if (cmd == "close") {
    if (n != 1) {
      out_ << "This arg is bad format. Please use 'close'";
    } else {
      prompt_name_.clear();
      Print(kv_.Close());
    }
  } else if (cmd == "openpath") {
    if (n != 2) {
      out_ << "This arg is bad format. Please use 'open DATABASE_NAME'\n";
    } else {
      struct stat st {};
      // The stat only picks the message. Open runs either way, and the prompt name is set before
      // its result is known.
      if (::stat(w[1].c_str(), &st) != 0) out_ << "Database not exist! Create new database.\n";
      prompt_name_ = PromptName(w[1]);
      Print(kv_.Open(w[1]));
    }
  } else if (cmd == "open") {
    // `open` ignores any further words and always opens the agent's own database file.
    const std::string path = ConsoleDatabasePath().string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) out_ << "This Database not exist! Create new database.\n";
    prompt_name_ = "oska.db";
    Print(kv_.Open(path));
  } else {
    out_ << "This is Unknown command:  " << QuoteLine(line) << '\n';
  }
  return true;
}

void DbConsole::Show(const std::vector<std::string>& w) {
  const std::size_t n = w.size();
  // A bare `show` gets an empty sub-command and lands in the usage message.
  const std::string sub = n >= 2 ? w[1] : "";
  auto format_at = [&w](std::size_t i) { return i < w.size() ? std::string_view(w[i]) : ""; };
  if (sub == "count") {
    if (n != 2 && n != 3) {
      out_ << "This arg is bad format. Please use'show count [FORMAT]'\n";
    } else {
      Print(kv_.Count());
    }
  } else if (sub == "limit") {
    if (n != 3 && n != 4) {
      out_ << "This arg is bad format. Please use 'show limit LIMIT [FORMAT]'\n";
    } else if (auto limit = ParseLimit(w[2]); !limit) {
      out_ << "This arg is bad  value. limit must be a number\n";
    } else {
      Print(kv_.ShowFirst(*limit, format_at(3)));
    }
  } else if (sub == "range") {
    if (n != 4 && n != 5) {
      out_ << "This arg is bad format. Please use 'show range START LIMIT [FORMAT]'\n";
    } else {
      Print(kv_.ShowByRange(w[2], w[3], format_at(4)));
    }
  } else if (sub == "prefix") {
    if (n != 3 && n != 4) {
      out_ << "This arg is  bad format. Please use 'show prefix PREFIX [FORMAT]'\n";
    } else {
      Print(kv_.ShowByPrefix(w[2], format_at(3)));
    }
  } else {
    out_ << "This arg is bad format. Please use 'show prefix|range|limit'\n";
  }
}

base::Status dbCliRun() {
  std::cout << "*********************************************************\n"
            << "**                     AgentDB CLI                     **\n"
            << "*********************************************************\n"
            << "Please Run command 'help' for help." << std::endl;

  // An interrupt ends the read like the end of input; the editor must not kill the process.
  rl_catch_signals = 0;
  // The pipe is made only once per process and reused by later runs, and O_NONBLOCK keeps the
  // handler's write from blocking.
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  struct sigaction on_int {};
  on_int.sa_handler = OnInterrupt;
  sigemptyset(&on_int.sa_mask);
  struct sigaction old_int {};
  ::sigaction(SIGINT, &on_int, &old_int);

  rl_getc_function = ReadKey;
  rl_readline_name = "agentdb";
  rl_attempted_completion_function = Complete;
  rl_completion_append_character = ' ';
  ::rl_initialize();
  History history;

  DbConsole console(std::cout);
  // g_interrupted is never reset, so after one interrupt the loop ends once the current read
  // returns.
  while (g_interrupted == 0) {
    // The colour codes are marked as taking no room on the line.
    const std::string prompt = fmt::format("\1{}\2{}\1{}\2", kBlue, console.Prompt(), kReset);
    std::cout.flush();
    char* raw = ::readline(prompt.c_str());
    if (raw == nullptr) break;
    std::string line(raw);
    // The line is recorded before it is handled, so `exit` is kept in the history too. The
    // editor's buffer is freed only after it has been copied.
    history.Add(raw);
    std::free(raw);
    if (!console.Handle(line)) break;
    std::cout.flush();
  }
  // The previous SIGINT action is restored on every way out of the loop.
  std::cout.flush();
  ::sigaction(SIGINT, &old_int, nullptr);
  return base::Ok();
}

}  // namespace oska::commands
