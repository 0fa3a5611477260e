// What the store reads back after a restart: whatever bytes lie under its keys in a real LevelDB
// (a crash mid-write, a disk fault, an older agent, a hand edit). The input is lines of
// "key<TAB>value"; each is written raw, then the store reads them the ways the agent does at
// start-up and while running: the walk of task records, the shards of a message, one task by ID,
// and the completed-ID set.
//
// Checked: nothing throws or crashes; every walk and lookup agrees with an independent decoding
// of the raw values (a record that does not decode is skipped, never fatal); the completed-ID
// set drops exactly the entries that are not whole decimal numbers from the database.
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "fuzz/fuzz_check.h"
#include "store/completed_ids.h"
#include "store/service.h"
#include "types/message.h"

namespace {

using oska::types::MessageExtend;

// LevelDB itself, over its in-memory file layer: the same code paths without a disk sync per
// write, which would hold the target to a few runs a second.
struct World {
  std::unique_ptr<leveldb::Env> env{leveldb::NewMemEnv(leveldb::Env::Default())};
  oska::fuzz::KeptLog log;
  oska::base::FakeClock clock;
  std::filesystem::path dir;
  std::shared_ptr<oska::store::Service> service;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    w->dir = tmpl;
    auto service = oska::store::Service::RegisterCacheMust(std::nullopt, std::chrono::minutes(20),
                                                           w->dir.string(), w->log.logger(),
                                                           w->clock, {.env = w->env.get()});
    if (!service.ok()) std::abort();
    w->service = *service;
    std::atexit([] {
      World& w = TheWorld();
      (void)w.service->Release();
      std::error_code ec;
      std::filesystem::remove_all(w.dir, ec);
    });
    return w;
  }();
  return *world;
}

std::map<std::string, std::string> Parse(std::string_view input) {
  std::map<std::string, std::string> entries;
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    entries[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
  }
  return entries;
}

std::optional<MessageExtend> Decoded(const std::string& value) {
  auto r = oska::types::UnmarshalMessageExtend(value);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// A whole number that fits in 64 signed bits, leading zeros allowed: what the set reads back as a
// time. Counted in 128 bits so that the bound is checked here independently of the set's parser.
bool WholeDecimal(std::string_view v) {
  const bool negative = v.starts_with('-');
  if (negative) v.remove_prefix(1);
  if (v.empty()) return false;
  const __int128 limit = negative ? -static_cast<__int128>(INT64_MIN) : INT64_MAX;
  __int128 n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > limit) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  auto& service = *w.service;
  auto& db = service.DB();
  const auto entries = Parse(std::string_view(reinterpret_cast<const char*>(data), size));

  oska::fuzz::NoThrow([&] {
    for (const auto& [key, value] : entries) {
      FUZZ_CHECK(db.Put(key, value).ok(), "raw write failed");
    }

    std::map<std::string, MessageExtend> tasks;
    auto walked = service.Iterator([&](const std::string& key, const MessageExtend& record) {
      tasks.emplace(key, record);
      return oska::base::Ok();
    });
    FUZZ_CHECK(walked.ok(), "the task walk failed: " + walked.error().text());
    auto shards = service.BatchGetByPrefix("oska_member_");
    FUZZ_CHECK(shards.ok(), "the shard lookup failed");

    for (const auto& [key, value] : entries) {
      const auto expected = Decoded(value);
      if (key.starts_with(oska::store::db::kEventPrefix)) {
        FUZZ_CHECK(tasks.contains(key) == expected.has_value(), "task walk disagrees on " + key);
        if (expected) FUZZ_CHECK(tasks.at(key) == *expected, "task walk read " + key + " wrong");
      }
      if (key.starts_with("oska_member_")) {
        FUZZ_CHECK(shards->contains(key) == expected.has_value(), "shard lookup disagrees");
        if (expected) FUZZ_CHECK(shards->at(key) == *expected, "shard read wrong: " + key);
      }
      if (key.starts_with("oska_event_")) {
        auto one = service.LoadMsgFromDB(0, std::string_view(key).substr(11));
        FUZZ_CHECK(one.ok() == (expected.has_value() && !value.empty()),
                   "task lookup disagrees on " + key);
        if (one.ok()) FUZZ_CHECK(*one == *expected, "task lookup read " + key + " wrong");
      }
    }

    auto completed = oska::store::CompletedIds::Load(db, w.clock);
    FUZZ_CHECK(completed.ok(), "the completed-ID set does not load");
    for (const auto& [key, value] : entries) {
      if (!key.starts_with(oska::store::kCompletedPrefix)) continue;
      const std::string id = key.substr(oska::store::kCompletedPrefix.size());
      if (!WholeDecimal(value)) {
        FUZZ_CHECK(!(*completed)->Contains(id), "an unreadable entry counts: " + key);
        auto kept = db.Has(key);
        FUZZ_CHECK(kept.ok() && !*kept, "an unreadable entry stays stored: " + key);
      }
    }
    (void)(*completed)->Size();
  });

  FUZZ_CHECK(db.BatchDeleteByPrefix("").ok(), "clearing the store failed");
  w.log.Clear();
  return 0;
}
