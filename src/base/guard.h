// The agent's equivalent of recovering from a panic: long-running loops run their body through
// RunGuarded so that an escaping exception is reported (with a stack trace) and ends only that
// loop, never the process.
#pragma once

#include <functional>
#include <string>

namespace oska::base {

// The current call stack, one frame per line, innermost first, skipping `skip` frames.
std::string StackTrace(int skip = 1);

using PanicHandler = std::function<void(const std::string& what, const std::string& stack)>;

// Runs `body`. An exception escaping it is passed to `on_panic` with its text and the stack at
// the point of recovery; returns false in that case.
bool RunGuarded(const std::function<void()>& body, const PanicHandler& on_panic);

}  // namespace oska::base
