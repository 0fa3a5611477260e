// The agent's own directories (store, logs): task bodies, results and log lines in them may
// hold scripts and credentials, so no other local user may list or read them.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace oska::base {

inline constexpr unsigned kPrivateDirMode = 0700;

// Creates `dir` with mode 0700 when missing (missing parents get the usual mode). An existing
// `dir` inside the install root that belongs to this process's user loses every group and other
// permission; a directory elsewhere (a log path an operator chose, say) is left as it is.
base::Status MakePrivateDir(const std::filesystem::path& dir);

}  // namespace oska::base
