#include "msg/event/tools/configuration/parsers.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "msg/event/tools/configuration/text.h"

namespace oska::event::tools {
namespace {

using text::Contains;
using text::Fields;
using text::IsCommentTrimmed;
using text::JoinWords;
using text::Render;
using text::Trim;

// A last line without its line end gets one before anything is added after it, so that an
// added setting starts on a line of its own.
void EndLastLine(Lines& lines) {
  if (!lines.empty() && !lines.back().empty() && lines.back().back() != '\n') {
    lines.back().push_back('\n');
  }
}

void AppendLine(Lines& lines, std::string line) {
  EndLastLine(lines);
  lines.push_back(std::move(line));
}

void InsertLine(Lines& lines, size_t at, std::string line) {
  if (at >= lines.size()) {
    AppendLine(lines, std::move(line));
  } else {
    lines.insert(lines.begin() + static_cast<long>(at), std::move(line));
  }
}

std::string DropLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

// Left of the first "=", or the whole text when it has none.
std::string_view BeforeEqual(std::string_view s) { return s.substr(0, s.find('=')); }

// A name of a shell variable: a letter or "_", then letters, digits or "_".
bool IsShellName(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// What a login shell may be given as a value without running anything: letters, digits and
// "_ . / : , + - @ % =". Quotes, "$", "`", ";", "&", "|", redirections, globs and white space
// would let a value run a command, or break the profile for every login.
bool IsPlainWord(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_./:,+-@%=").find(c) != std::string_view::npos;
  });
}

// "umask", "TMOUT", "export TMOUT", "readonly TMOUT": one or two shell names.
bool IsProfileKey(std::string_view key) {
  std::vector<std::string> words = Fields(key);
  if (words.empty() || words.size() > 2 || JoinWords(words) != key) return false;
  return std::all_of(words.begin(), words.end(),
                     [](const std::string& w) { return IsShellName(w); });
}

}  // namespace

const std::map<std::string, ParserFunc> parserMap = {
    {"common", &commonParser}, {"limits", &limitsParser}, {"system_ini", &systemIniParser},
    {"equal", &equalParser},   {"grub", &grubParser},     {"profile", &profileParser},
    {"pam", &pamParser},
};

void limisConfig(Lines& lines, Settings& settings) {
  std::set<std::string> placed;
  for (std::string& line : lines) {
    if (IsCommentTrimmed(line)) continue;
    std::vector<std::string> words = Fields(text::ReplaceTabs(line));
    if (words.size() < 4) continue;
    std::string key = words[0] + " " + words[1] + " " + words[2];
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    // Every line of the key gets the value: the last one is the one that counts.
    std::string value = Render(it->second);
    line = value.empty() ? "\n" : fmt::format("{} {}\n", key, value);
    placed.insert(key);
  }
  for (const auto& key : placed) settings.erase(key);
}

base::Result<Lines> limitsParser(const Lines& lines, const Settings& settings,
                                 const ConfigHost& /*host*/) {
  Lines out = lines;
  Settings left = settings;
  limisConfig(out, left);
  for (const auto& [key, value] : left) {
    if (Fields(key).size() < 3) return base::Error(fmt::format("invalid config format: {}", key));
  }
  for (const auto& [key, value] : left) AppendLine(out, fmt::format("{} {}\n", key, Render(value)));
  return out;
}

long systemConfig(Lines& lines, Settings& settings) {
  bool in_section = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (IsCommentTrimmed(line)) continue;
    if (!in_section) {
      if (Contains(line, "[Manager]")) in_section = true;
      continue;
    }
    if (Contains(line, "[") && Contains(line, "]")) return static_cast<long>(i);
    std::string key(Trim(BeforeEqual(line)));
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    line = fmt::format("{}={}\n", key, Render(it->second));
    settings.erase(it);
  }
  return -1;
}

base::Result<Lines> systemIniParser(const Lines& lines, const Settings& settings,
                                    const ConfigHost& /*host*/) {
  Lines out = lines;
  Settings left = settings;
  long end = systemConfig(out, left);
  size_t at = end >= 0 ? static_cast<size_t>(end) : out.size();
  for (const auto& [key, value] : left) {
    InsertLine(out, at, fmt::format("{}={}\n", key, Render(value)));
    ++at;
  }
  return out;
}

void commonConfig(Lines& lines, std::map<std::string, std::vector<std::string>>& settings) {
  for (std::string& line : lines) {
    if (IsCommentTrimmed(line)) continue;
    std::vector<std::string> words = Fields(text::ReplaceTabs(line));
    if (words.size() < 2) continue;
    auto it = settings.find(words[0]);
    if (it == settings.end()) continue;
    std::vector<std::string>& wanted = it->second;
    if (wanted.size() < 2) {
      line = fmt::format("{} {}\n", words[0], JoinWords(wanted));
      settings.erase(it);
      continue;
    }
    // A keyword spread over several lines: each line takes as many words as it held.
    size_t take = std::min(words.size() - 1, wanted.size());
    std::vector<std::string> taken(wanted.begin(), wanted.begin() + static_cast<long>(take));
    line = words[0] + " " + JoinWords(taken) + "\n";
    wanted.erase(wanted.begin(), wanted.begin() + static_cast<long>(take));
    if (wanted.empty()) settings.erase(it);
  }
}

base::Result<Lines> commonParser(const Lines& lines, const Settings& settings,
                                 const ConfigHost& /*host*/) {
  std::map<std::string, std::vector<std::string>> wanted;
  for (const auto& [key, value] : settings) wanted[key] = Fields(Render(value));
  Lines out = lines;
  commonConfig(out, wanted);
  for (const auto& [key, words] : wanted) {
    if (words.size() < 2) {
      AppendLine(out, fmt::format("{} {}\n", key, JoinWords(words)));
      continue;
    }
    for (size_t i = 0; i < words.size(); i += 3) {
      std::vector<std::string> group(
          words.begin() + static_cast<long>(i),
          words.begin() + static_cast<long>(std::min(i + 3, words.size())));
      AppendLine(out, fmt::format("{} {}\n", key, JoinWords(group, 0, ";")));
    }
  }
  return out;
}

base::Result<Lines> equalParser(const Lines& lines, const Settings& settings,
                                const ConfigHost& /*host*/) {
  Lines out = lines;
  Settings left = settings;
  for (std::string& line : out) {
    if (IsCommentTrimmed(line)) continue;
    std::string key(Trim(BeforeEqual(text::ReplaceTabs(line))));
    auto it = left.find(key);
    if (it == left.end()) continue;
    line = fmt::format("{}={}\n", key, text::SquashSpaces(text::ReplaceTabs(Render(it->second))));
    left.erase(it);
  }
  for (const auto& [key, value] : left) AppendLine(out, fmt::format("{}={}\n", key, Render(value)));
  return out;
}

void profileConfig(Lines& lines, long last, Settings& settings) {
  for (size_t i = static_cast<size_t>(last + 1); i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (IsCommentTrimmed(line)) continue;
    std::string flat = text::ReplaceTabs(line);
    std::string key;
    std::string sep;
    if (Contains(flat, "=")) {
      key = Trim(BeforeEqual(flat));
      sep = "=";
    } else {
      std::vector<std::string> words = Fields(flat);
      if (words.empty()) continue;
      key = words[0];
      sep = " ";
    }
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    line = key + sep + text::SquashSpaces(Render(it->second)) + "\n";
    settings.erase(it);
  }
}

base::Result<Lines> profileParser(const Lines& lines, const Settings& settings,
                                  const ConfigHost& /*host*/) {
  // Every login shell runs this file, and the follow-up command sources it: a task may set
  // plain values only.
  for (const auto& [key, value] : settings) {
    if (!IsProfileKey(key)) {
      return base::Error(fmt::format("invalid profile setting \"{}\": not a shell name", key));
    }
    if (!IsPlainWord(Render(value))) {
      return base::Error(
          fmt::format("invalid profile value for {}: only a plain word (letters, digits, "
                      "_./:,+-@%=) is allowed",
                      key));
    }
  }
  Lines out = lines;
  Settings left = settings;
  long last = -1;
  for (size_t i = out.size(); i-- > 0;) {
    if (!IsCommentTrimmed(out[i]) && (Contains(out[i], "done") || Contains(out[i], "fi"))) {
      last = static_cast<long>(i);
      break;
    }
  }
  profileConfig(out, last, left);
  for (const auto& [key, value] : left) {
    AppendLine(out, key + (Contains(key, "umask") ? " " : "=") + Render(value) + "\n");
  }
  return out;
}

base::Result<Lines> pamParser(const Lines& lines, const Settings& settings,
                              const ConfigHost& /*host*/) {
  // Keys compare by their words, so a key read from a tab-separated stack matches too.
  std::map<std::string, std::string> wanted;
  for (const auto& [key, value] : settings) wanted[JoinWords(Fields(key))] = Render(value) + "\n";
  Lines out = lines;
  size_t shift = 0;  // lines inserted so far, ahead of the current original line
  for (size_t i = 0; i < lines.size(); ++i) {
    if (text::IsComment(lines[i])) continue;
    std::string line = DropLineEnd(lines[i]);
    size_t so = line.find(".so");
    if (so == std::string::npos) continue;
    auto it = wanted.find(JoinWords(Fields(std::string_view(line).substr(0, so + 3))));
    if (it == wanted.end()) continue;
    const std::string& follower = it->second;
    size_t at = i + shift;
    if (at + 1 < out.size()) {
      const std::string& next = out[at + 1];
      const bool last = at + 2 == out.size();
      if (next == follower || (last && next + "\n" == follower)) continue;
    }
    InsertLine(out, at + 1, follower);
    ++shift;
  }
  return out;
}

base::Result<Lines> grubParser(const Lines& lines, const Settings& settings,
                               const ConfigHost& host) {
  utils::LaunchPlan plan;
  plan.program = "/usr/bin/uname";
  plan.argv = {"uname", "-r"};
  plan.env = {"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  utils::LaunchOutcome uname =
      host.runner->Launch(plan, host.ctx ? host.ctx : base::Context::Background());
  std::optional<base::Error> failed;
  if (uname.start_error) {
    failed = *uname.start_error;
  } else if (!uname.exited) {
    failed = base::Error("signal: killed");
  } else if (WIFSIGNALED(uname.wait_status)) {
    failed = base::Error(fmt::format("signal: {}", WTERMSIG(uname.wait_status)));
  } else if (WEXITSTATUS(uname.wait_status) != 0) {
    failed = base::Error(fmt::format("exit status {}", WEXITSTATUS(uname.wait_status)));
  }
  if (failed) {
    return base::Error(fmt::format("grub failed to get kernel version: {}", failed->text()),
                       *failed);
  }
  // Each setting becomes one word of the kernel line: a name with white space or "=" would
  // smuggle in other parameters.
  for (const auto& [name, value] : settings) {
    if (name.empty() || Fields(name).size() != 1 || Fields(name)[0] != name ||
        Contains(name, "=")) {
      return base::Error(fmt::format("invalid kernel parameter name \"{}\"", name));
    }
  }
  const std::string search = "/vmlinuz-" + std::string(Trim(uname.out));
  Lines out = lines;
  auto line = std::find_if(out.begin(), out.end(), [&](const std::string& l) {
    return !IsCommentTrimmed(l) && Contains(l, search);
  });
  if (line == out.end()) return out;

  std::vector<std::string> words = Fields(DropLineEnd(*line));
  for (const auto& [name, value] : settings) {
    // The scan reports the kernel image as "vmlinuz"; it is no parameter.
    if (name == "vmlinuz") continue;
    std::string word = name + "=" + Render(value);
    // The name before "=" must match exactly: "audit" is not "audit_backlog_limit", and "lv"
    // is not "rd.lvm.lv".
    auto same = std::find_if(words.begin() + 1, words.end(),
                             [&](const std::string& w) { return BeforeEqual(w) == name; });
    if (same != words.end()) {
      *same = word;
    } else {
      words.push_back(word);
    }
  }
  *line = "\t" + JoinWords(words) + "\n";
  return out;
}

}  // namespace oska::event::tools
