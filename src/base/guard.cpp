/*
 * Captures and demangles the call stack, and runs a callable so that an exception escaping it goes
 * to a handler instead of propagating.
 */
#include "base/guard.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace oska::base {

namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0x...]"; demangle the part in parentheses.
std::string Demangle(const char* symbol) {
  std::string s(symbol);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // Without parentheses or with an empty name, as in "binary(+0x1f)", the line is returned
  // unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !out) return s;
  // Example: "bin(_Z3foov+0x1f) [0x4]" becomes "bin(foo()+0x1f) [0x4]".
  return s.substr(0, open + 1) + out.get() + s.substr(plus);
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[64];
  // Frames beyond 64 are dropped.
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    // If backtrace_symbols fails, every frame prints as "?".
    out += symbols ? Demangle(symbols.get()[i]) : std::string("?");
    out += '\n';
  }
  return out;
}

bool RunGuarded(const std::function<void()>& body, const PanicHandler& on_panic) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    // The stack is taken in the handler, after unwinding, so it shows the point of recovery, not
    // the throw; skipping 2 drops StackTrace's and RunGuarded's own frames.
    if (on_panic) on_panic(e.what(), StackTrace(2));
  } catch (...) {
    if (on_panic) on_panic("unknown exception", StackTrace(2));
  }
  return false;
}

}  // namespace oska::base
