// The three hardening handlers as the dispatcher runs them, one after the other, against the
// simulator program serving the template over HTTPS and the hardening command's stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "msg/event/securityreinforce/exec/exec.h"
#include "msg/event/securityreinforce/scan/scan.h"
#include "msg/event/securityreinforce/undo/undo.h"
#include "msg/event/securityreinforce/world.h"
#include "support/handler_kit.h"

namespace oska::event::securityreinforce {
namespace {

using nlohmann::json;
using testing::HandlerKit;
using testing::HardeningWorld;
using testing::RunTask;

// Taken at namespace scope, so it is in place before any test runs.
const auto* const kTrust = testing::HardeningTrust();

// Parses the whole answer as JSON and returns its data member; json::parse throws on malformed
// bytes.
json Data(const testing::TaskAnswer& a) { return json::parse(a.bytes)["data"]; }

TEST(Hardening, ScanApplyAndUndoThroughTheSimulator) {
  HandlerKit kit;
  HardeningWorld world(HardeningWorld::Server::kProgram, OSKA_SIM_BIN);
  const std::string md5 =
      world.PutTemplate("torva-manager/template/base.conf", "基线", {"口令复杂度", "登录锁定"});
  // PutTemplate returns the template's MD5 as 32 hex characters, which the request body carries.
  ASSERT_EQ(md5.size(), 32u);
  const std::string body = world.Body("torva-manager/template/base.conf", md5);
  auto deps = world.Deps(kit);

  auto scanned = RunTask(*kit.Make<scan::SecurityReinforceScan>(deps), body, "m-scan");
  ASSERT_EQ(scanned.result.Code, 0) << scanned.result.Content;
  // Nothing is applied yet, so the first scan reports each item as 不符合.
  EXPECT_EQ(Data(scanned)["scan_info"]["安全加固项"]["登录锁定"], "不符合");
  EXPECT_EQ(Data(scanned)["report"], "扫描报告: 基线\n口令复杂度\n登录锁定\n");

  auto applied = RunTask(*kit.Make<exec::SecurityReinforceExec>(deps), body, "m-exec");
  ASSERT_EQ(applied.result.Code, 0) << applied.result.Content;
  EXPECT_EQ(Data(applied)["scan_info"]["开始加固"]["登录锁定"], "成功");
  EXPECT_EQ(Data(applied)["report"], "加固报告: 基线\n口令复杂度\n登录锁定\n");
  // The apply leaves exactly one applied template in the simulator's state.
  ASSERT_EQ(world.State()["applied"].size(), 1u);

  // Hardened, the same scan finds nothing to mend.
  auto rescanned = RunTask(*kit.Make<scan::SecurityReinforceScan>(deps), body);
  ASSERT_EQ(rescanned.result.Code, 0) << rescanned.result.Content;
  EXPECT_EQ(Data(rescanned)["scan_info"]["发现问题项数"], "0");

  // Undo takes no template; it restores whatever the state lists as applied.
  auto undone = RunTask(*kit.Make<undo::SecurityReinforceUndo>(deps), "{}", "m-undo");
  ASSERT_EQ(undone.result.Code, 0) << undone.result.Content;
  EXPECT_EQ(undone.result.Content, "安全加固还原成功");
  EXPECT_EQ(Data(undone)["templateName"], "基线");
  // Both items of the template are counted as restored.
  EXPECT_EQ(Data(undone)["scan_info"]["还原成功项数"], "2");
  EXPECT_TRUE(world.State()["applied"].empty());

  // The template was fetched over HTTPS from the program, once per scan or apply.
  std::size_t downloads = 0;
  std::ifstream in(world.dir() / "record.jsonl");
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line);
    // Each recorded request is one JSON line, and only those for the template path are counted.
    if (r["path"] == "/torva-manager/template/base.conf") {
      ++downloads;
      EXPECT_EQ(r["method"], "GET");
      EXPECT_EQ(r["status"], 200);
      EXPECT_EQ(r["headers"]["content-type"], "application/json");
    }
  }
  // The two scans and the apply make three downloads; undo makes none.
  EXPECT_EQ(downloads, 3u);
}

}  // namespace
}  // namespace oska::event::securityreinforce
