// A private host root for the configuration tools: files written below it by their host
// paths, a recording runner for every command, a captured log, a fixed clock, and the
// ConfigHost that joins them.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "msg/event/tools/configuration/catalogue.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/scoped.h"

namespace oska::testing {

class ConfigFixture {
 public:
  ConfigFixture() {
    host.root = root_.path();
    host.runner = runner;
    host.ctx = base::Context::Background();
    host.clock = &clock;
    host.log = logs.logger();
    host.release = [this]() -> base::Result<std::string> { return release; };
  }

  // Writes `content` at host path `path` (directories made as needed) with `mode`.
  std::filesystem::path Write(std::string_view path, std::string_view content,
                              mode_t mode = 0644) const {
    std::filesystem::path p = host.Path(path);
    std::filesystem::create_directories(p.parent_path());
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << content;
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Read(std::string_view path) const { return ReadFile(host.Path(path)); }
  std::filesystem::path Path(std::string_view path) const { return host.Path(path); }

  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  LogCapture logs;
  // 2026-03-04 05:06:07 in the local time zone of the test.
  base::FakeClock clock{LocalTime(2026, 3, 4, 5, 6, 7)};
  std::string release = "V10(SP1)";
  event::tools::ConfigHost host;

  static base::WallTime LocalTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }

 private:
  TempDir root_{"oska-config-host"};
};

}  // namespace oska::testing
