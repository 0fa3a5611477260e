#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace oska::base {

std::uint64_t Random::Uniform(std::uint64_t n) {
  // An empty range has no value to draw; 0 keeps callers' index arithmetic in bounds of n<=1.
  if (n <= 1) return 0;
  // Rejection sampling: drop the top values that would make some results more likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  std::uint64_t v;
  do {
    v = Next();
  } while (v >= limit);
  return v % n;
}

std::int64_t Random::Between(std::int64_t lo, std::int64_t hi) {
  if (lo > hi) std::swap(lo, hi);
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span == UINT64_MAX) return static_cast<std::int64_t>(Next());
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + Uniform(span + 1));
}

void Random::Fill(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    std::uint64_t v = Next();
    std::size_t n = size < sizeof v ? size : sizeof v;
    std::memcpy(out, &v, n);
    out += n;
    size -= n;
  }
}

namespace {

class KernelRandom : public Random {
 public:
  std::uint64_t Next() override {
    std::uint64_t v = 0;
    auto* p = reinterpret_cast<unsigned char*>(&v);
    std::size_t got = 0;
    while (got < sizeof v) {
      ssize_t n = getrandom(p + got, sizeof v - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Only a kernel without getrandom (or a broken seccomp filter) gets here. Without a
        // cryptographic source the agent must not make keys or names: stop rather than guess.
        std::fprintf(stderr, "getrandom: %s\n", std::strerror(errno));
        std::abort();
      }
      got += static_cast<std::size_t>(n);
    }
    return v;
  }
};

}  // namespace

Random& CryptoRandom() {
  static KernelRandom random;
  return random;
}

std::uint64_t SeededRandom::Next() {
  MutexLock lock(mu_);
  return engine_();
}

}  // namespace oska::base
