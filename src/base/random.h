// Random: the injected source of random draws (timer jitter, back-off, IDs).
// CryptoRandom draws from the kernel's cryptographic generator; SeededRandom is repeatable for
// tests. Both are thread-safe.
#pragma once

#include <cstdint>
#include <random>

#include "base/mutex.h"

namespace oska::base {

class Random {
 public:
  virtual ~Random() = default;
  // 64 uniformly random bits.
  virtual std::uint64_t Next() = 0;
  // Uniform in [0, n); 0 when n is 0 or 1. Unbiased. Never throws.
  std::uint64_t Uniform(std::uint64_t n);
  // Uniform in [lo, hi], both included; the bounds are swapped when lo > hi. Never throws.
  std::int64_t Between(std::int64_t lo, std::int64_t hi);
  void Fill(void* data, std::size_t size);
};

// The process-wide cryptographic source (getrandom(2)); the process aborts if the kernel cannot
// give random bytes at all.
Random& CryptoRandom();

class SeededRandom : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t Next() override;

 private:
  Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

}  // namespace oska::base
