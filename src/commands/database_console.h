// The `database` command: an interactive console over a database in the store's on-disk format,
// independent of a running agent (whose store is locked while it runs, so `open` then fails).
//
// DbConsole turns one input line into its printed answer and holds the console state (the open
// database and the prompt); dbCliRun wraps it in a line editor with history and completion.
//
// Thread-safety: none; the console runs on the command's thread only.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commands/kv_console.h"

namespace oska::commands {

// The fixed database of `open`, under the current install root.
std::filesystem::path ConsoleDatabasePath();
// Where the console keeps its line history, under the current host root.
std::filesystem::path ConsoleHistoryPath();

// The words the editor completes: the command words, and below `show` its sub-commands.
const std::vector<std::string>& CompletionWords(std::string_view parent);

// The last element of `path` as the prompt shows it: trailing slashes removed, "/" for a path of
// slashes only, "." for an empty path.
std::string PromptName(std::string_view path);

// A text in double quotes with quotes, backslashes, control bytes and invalid UTF-8 escaped.
std::string QuoteLine(std::string_view line);

class DbConsole {
 public:
  explicit DbConsole(std::ostream& out) : out_(out) {}

  // Handles one line; false when the console ends (`exit`).
  bool Handle(const std::string& line);

  // "%s>>" with the name of the database opened last, ">>" when none.
  std::string Prompt() const { return prompt_name_ + ">>"; }

 private:
  void Show(const std::vector<std::string>& words);
  void Print(const std::string& result);

  std::ostream& out_;
  KvConsole kv_;
  std::string prompt_name_;
};

// The `database` command's action: banner, then one line after another until `exit`, the end of
// input or an interrupt.
base::Status dbCliRun();

}  // namespace oska::commands
