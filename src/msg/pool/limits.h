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

// The names of the dispatcher's sleeps on its Clock: the queue loop's pace, the retry ticker,
// the CVE-list refresh.
inline constexpr std::string_view kQueueSleep = "queue";
inline constexpr std::string_view kRetrySleep = "retry";
inline constexpr std::string_view kRefreshSleep = "refresh";

}  // namespace oska::pool
