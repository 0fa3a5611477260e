// Shared helpers of the store tests: a temporary directory, task and shard records, and a bounded
// wait. The faulty file layer is support/store_faults.h.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "store/service.h"
#include "support/scoped.h"
#include "types/message.h"

namespace oska::store::testing {

using oska::testing::TempDir;

inline types::MessageExtend Task(const std::string& id, std::int64_t type = 4,
                                 std::int64_t state = types::MSG_INIT) {
  types::MessageExtend m;
  m.MsgKey = id;
  m.MsgType = type;
  m.Body = R"({"messageId":")" + id + R"("})";
  m.Length = static_cast<std::int64_t>(m.Body.size());
  m.State = state;
  return m;
}

inline types::MessageExtend Shard(const std::string& id, int seq) {
  types::MessageExtend m = Task(id);
  m.MemberKey = MemberKey(id, std::to_string(seq));
  m.Body = "shard " + std::to_string(seq);
  return m;
}

// Polls `done` until it holds or `timeout` passes; for state that another thread changes.
using oska::testing::Eventually;

}  // namespace oska::store::testing
