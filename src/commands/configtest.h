// `oska-agent configtest`: checks agent.yaml and the payload key the way `start` would use them,
// without starting anything, connecting anywhere or opening the message store.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "config/validate.h"

namespace oska::commands {

// Every problem of the configuration at `config_path` and the key file at `key_path`: the
// file's own (config::ValidateConfigFile), the key file's, and a broker password that does not
// decrypt with that key.
std::vector<config::ConfigProblem> ConfigTest(const std::string& config_path,
                                              const std::filesystem::path& key_path);

// What `pass_word` is expected to be, for error texts.
extern const char* const kPasswordExpected;

// The command: prints each problem on `err` (or the files found sound on `out`) and returns
// the exit status, 0 when there is nothing to mend, 1 otherwise.
int ConfigTestRun(std::ostream& out, std::ostream& err);

}  // namespace oska::commands
