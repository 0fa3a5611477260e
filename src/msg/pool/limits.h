// The dispatcher's fixed sizes and shared texts, each in one place for every file of the folder.
#pragma once

#include <cstddef>
#include <string_view>

namespace oska::pool {

// Submitters allowed to wait on a full worker pool; intake and the retry ticker stop taking work
// in while this many wait.
inline constexpr int kMaxBlockingSubmitters = 5;
// Records the priority queue holds; the queue loop stops taking from the wait channel at this size.
inline constexpr std::size_t kQueueCapacity = 50;
// Logged and returned when work arrives at a dispatcher whose worker pool is gone.
inline constexpr std::string_view kPoolMissingText = "并行任务池子未初始化";

// A message is run (or its result sent by the agent on its own) at most this many times in all.
// Fixed: the configuration's retry setting does not change it.
inline constexpr int kRetryLimit = 3;

// Logged when a copy of a task is refused because the task is in flight already.
inline constexpr std::string_view kInCacheText = "[REVIVE MQ] 消息已存在缓存中!";
// Logged when the repeat limit removes a task.
inline constexpr std::string_view kRepeatLimitText = "remove!! retry count exceed max  count";
// Logged when a result has been sent as often as the agent sends it on its own.
inline constexpr std::string_view kResultKeptText =
    "[RETRY] result kept for the server to ask for, the agent's own sendings done";
// Logged when the result channel is full and a result waits for the retry pass.
inline constexpr std::string_view kRespChanFullText = "通道已满,处理失败";

// The names of the dispatcher's sleeps on its Clock: the queue loop's pace, the retry ticker,
// the CVE-list refresh.
inline constexpr std::string_view kQueueSleep = "queue";
inline constexpr std::string_view kRetrySleep = "retry";
inline constexpr std::string_view kRefreshSleep = "refresh";

}  // namespace oska::pool
