// What the mirror tests share: task bodies, and a run that passes the handler's 5-second pause
// on a fake clock while the test looks at what the run prepared.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "msg/event/repomirror/repomirror.h"
#include "support/file_fixture.h"
#include "support/handler_kit.h"

namespace oska::event::repomirror {

using namespace std::chrono_literals;

struct MirrorRun {
  testing::TaskAnswer answer;
  nlohmann::json data;
  bool paused = false;  // the run reached the pause before rsync
};

// Runs `body` with `clock` as the handler's clock. When the run reaches the pause, `at_pause`
// sees the prepared state, then the clock passes the 5 seconds.
inline MirrorRun RunMirror(RepoMirror& handler, base::FakeClock& clock, const std::string& body,
                           const std::function<void()>& at_pause = {}) {
  MirrorRun run;
  auto done = std::async(std::launch::async, [&] { return testing::RunTask(handler, body); });
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (done.wait_for(10ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the run neither paused nor ended";
      clock.Advance(kPause);
      break;
    }
    if (clock.Sleepers("rsync pause") == 0) continue;
    run.paused = true;
    if (at_pause) at_pause();
    clock.Advance(kPause);
    break;
  }
  run.answer = done.get();
  run.data = nlohmann::json::parse(run.answer.result.Data.dump());
  return run;
}

inline nlohmann::json MirrorBody(const std::string& dir, const std::string& password,
                                 const std::string& module = "repo",
                                 const std::string& host = "127.0.0.1") {
  return {{"messageId", "m-1"},   {"rsyncUser", "mirror"},
          {"webVip", host},       {"rsyncModule", module},
          {"directoryPath", dir}, {"password", base::Base64Encode(password)},
          {"timeout", 60},        {"bandwidth", 4096}};
}

}  // namespace oska::event::repomirror
