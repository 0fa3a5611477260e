// A thorough look at a configuration before it is started: everything in agent.yaml that would
// keep the agent from starting, or make it start as something the server cannot know.
//
// Unlike the start-up check, which stops at the first missing section, this lists every
// problem it finds, each naming the file, the key and what is wrong, so that an administrator
// can mend a file in one pass. It reads the file and the environment and nothing else.
//
// Thread-safety: pure apart from reading the file; may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "config/loader.h"
#include "config/options.h"

namespace oska::config {

struct ConfigProblem {
  std::string file;  // the file the problem is in
  std::string key;   // "section.key", "section", or empty for the whole file
  std::string what;

  // "file: key: what", or "file: what" without a key.
  std::string Text() const;
};

// The problems of the loaded configuration `cfg` read from `path`; empty when it is sound.
std::vector<ConfigProblem> ValidateConfig(const std::string& path, const AgentConfig& cfg);

// Reads, decodes (environment overrides included) and validates the file at `path`. A file
// that cannot be read, parsed or decoded gives that one problem; `cfg`, when given, receives
// the decoded configuration otherwise.
std::vector<ConfigProblem> ValidateConfigFile(const std::string& path,
                                              const LoaderOptions& options = {},
                                              AgentConfig* cfg = nullptr);

}  // namespace oska::config
