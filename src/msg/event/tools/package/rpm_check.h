// The check every downloaded package passes before the package manager installs it as root:
// `rpm -K` on the file. Its digests must all be intact; its signature must verify where the
// host's rpm database holds the signing key. A signature by a key the host does not know
// (NOKEY) is let through on intact digests, since the file came over a verified TLS connection
// from the management server and the host has no key to check it against; a bad signature, a
// bad digest or a file rpm cannot read is refused.
//
// Thread-safety: no shared state.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "utils/command_runner.h"

namespace oska::event::tools {

inline constexpr std::int64_t kRpmCheckTimeout = 60;  // seconds

// The verdict on the output of `rpm -Kv` that exited with `exit_code`: Ok, or why the file is
// refused.
base::Status JudgeRpmCheck(int exit_code, std::string_view output);

// Runs `rpm -Kv` on `path` through `runner` and judges it.
base::Status CheckRpmFile(utils::CommandRunner& runner, const base::ContextPtr& ctx,
                          const std::filesystem::path& path);

}  // namespace oska::event::tools
