// What the fuzz targets share: a check that stops the run with a readable reason (libFuzzer then
// saves the input), a guard that turns an escaping exception into such a stop, and a logger
// that keeps the lines a decoder writes so that a target can look at them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace oska::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line,
                              std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// Runs `body`; any exception is a defect, since every boundary here reports errors as values.
template <class F>
void NoThrow(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Fail("an exception escaped", __FILE__, __LINE__, e.what());
  } catch (...) {
    Fail("a non-standard exception escaped", __FILE__, __LINE__);
  }
}

// A logger at debug level whose lines are kept, not printed; each line is its level's number, a
// space and the message.
class KeptLog {
 public:
  KeptLog()
      : lines_(std::make_shared<std::vector<std::string>>()),
        core_(std::make_shared<log::Core>(
            log::Level::kDebug,
            [](const log::Entry& e) {
              return std::to_string(static_cast<int>(e.level)) + " " + e.message;
            },
            [lines = lines_](std::string_view line) { lines->emplace_back(line); })) {}

  log::Logger logger() const { return log::Logger(core_); }
  const std::vector<std::string>& lines() const { return *lines_; }
  void Clear() { lines_->clear(); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<log::Core> core_;
};

}  // namespace oska::fuzz

#define FUZZ_CHECK(cond, detail)                                                     \
  do {                                                                               \
    if (!(cond)) ::oska::fuzz::Fail(#cond, __FILE__, __LINE__, std::string(detail)); \
  } while (0)
