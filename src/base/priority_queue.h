// PriorityQueue<T>: a bounded binary heap. The element that `higher` ranks first comes out
// first; elements that rank equal come out in the order they went in.
//
// Ownership: the queue owns its elements. Thread-safety: all members may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace oska::base {

inline constexpr std::string_view kQueueFullText = "queue is full";

// `Higher(a, b)` is true when a must come out before b; by default larger values first.
template <class T, class Higher = std::greater<>>
class PriorityQueue {
 public:
  // `capacity` 0 means unbounded.
  explicit PriorityQueue(std::size_t capacity, Higher higher = Higher())
      : capacity_(capacity), higher_(std::move(higher)) {}

  // Fails with "queue is full" when `capacity` elements are held.
  Status Push(T value) {
    MutexLock lock(mu_);
    if (capacity_ != 0 && heap_.size() >= capacity_) return Error(std::string(kQueueFullText));
    heap_.push_back(Entry{std::move(value), next_seq_++});
    SiftUp(heap_.size() - 1);
    return Ok();
  }

  std::optional<T> Pop() {
    MutexLock lock(mu_);
    if (heap_.empty()) return std::nullopt;
    std::optional<T> top(std::move(heap_.front().value));
    if (heap_.size() > 1) heap_.front() = std::move(heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) SiftDown(0);
    return top;
  }

  // A copy of the element Pop would return.
  std::optional<T> Peek() const {
    MutexLock lock(mu_);
    if (heap_.empty()) return std::nullopt;
    return heap_.front().value;
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return heap_.size();
  }
  bool Empty() const { return Size() == 0; }
  std::size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    T value;
    std::uint64_t seq;  // arrival order, breaks ties
  };

  bool Before(const Entry& a, const Entry& b) const {
    if (higher_(a.value, b.value)) return true;
    if (higher_(b.value, a.value)) return false;
    return a.seq < b.seq;
  }

  void SiftUp(std::size_t i) REQUIRES(mu_) {
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!Before(heap_[i], heap_[parent])) break;
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }

  void SiftDown(std::size_t i) REQUIRES(mu_) {
    const std::size_t n = heap_.size();
    while (true) {
      std::size_t best = i;
      for (std::size_t child : {2 * i + 1, 2 * i + 2}) {
        if (child < n && Before(heap_[child], heap_[best])) best = child;
      }
      if (best == i) return;
      std::swap(heap_[i], heap_[best]);
      i = best;
    }
  }

  const std::size_t capacity_;
  const Higher higher_;
  mutable Mutex mu_;
  std::vector<Entry> heap_ GUARDED_BY(mu_);
  std::uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace oska::base
