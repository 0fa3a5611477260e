#include "mqtt/client_id.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace oska::mqtt {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string NewULID(base::WallTime now, base::Random& random) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::uint64_t time = static_cast<std::uint64_t>(ms.count()) & ((1ULL << 48) - 1);

  std::array<std::uint8_t, 10> entropy{};
  random.Fill(entropy.data(), entropy.size());

  // 128 bits (time then entropy) written as 26 five-bit digits; the first digit holds only the
  // top 3 bits, so it is at most 7.
  std::array<std::uint8_t, 16> bits{};
  for (int i = 0; i < 6; ++i) bits[i] = static_cast<std::uint8_t>(time >> (40 - 8 * i));
  for (int i = 0; i < 10; ++i) bits[6 + i] = entropy[i];

  std::string out(26, '0');
  for (int digit = 25, bit = 0; digit >= 0; --digit, bit += 5) {
    unsigned value = 0;
    for (int b = 0; b < 5 && bit + b < 128; ++b) {
      const int pos = bit + b;  // counted from the least significant bit
      const unsigned byte = bits[15 - pos / 8];
      value |= ((byte >> (pos % 8)) & 1u) << b;
    }
    out[digit] = kCrockford[value];
  }
  return out;
}

std::string generateClientID() {
  const base::WallTime now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  base::SeededRandom random(static_cast<std::uint64_t>(ns.count()));
  return "client_" + NewULID(now, random);
}

}  // namespace oska::mqtt
