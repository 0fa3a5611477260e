// The payload key and IV: the deployment's shared secret with the management server.
//
// They live in etc/payload.key under the install root, a file readable only by its owner with
// exactly two lines: the 32-character key, then the 16-character IV (letters and digits), a final
// newline optional. Neither value is ever logged or printed; error texts name the file and what is
// wrong with it, never its content.
//
// Thread-safety: the functions touch only the file system and may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/random.h"

namespace oska::utils {

inline constexpr std::size_t kPayloadKeySize = 32;
inline constexpr std::size_t kPayloadIVSize = 16;

// The pair as loaded. Wipes its memory when destroyed.
struct PayloadKey {
  std::string Key;
  std::string IV;

  PayloadKey() = default;
  PayloadKey(std::string key, std::string iv) : Key(std::move(key)), IV(std::move(iv)) {}
  PayloadKey(const PayloadKey&) = default;
  PayloadKey(PayloadKey&&) = default;
  PayloadKey& operator=(const PayloadKey&) = default;
  PayloadKey& operator=(PayloadKey&&) = default;
  ~PayloadKey();
};

// etc/payload.key under the current install root.
std::filesystem::path PayloadKeyPath();

// Reads and checks the key file. Refuses a file that is missing, not a regular file, readable or
// writable by group or others, or not exactly the two lines described above.
base::Result<PayloadKey> LoadPayloadKey();
base::Result<PayloadKey> LoadPayloadKey(const std::filesystem::path& path);

// Writes a fresh key file (mode 0600) with letters and digits drawn from `random`, for tests and
// local runs. Refuses to replace an existing file, so a deployed key is never overwritten.
base::Result<PayloadKey> WritePayloadKeyFile(const std::filesystem::path& path,
                                             base::Random& random = base::CryptoRandom());

}  // namespace oska::utils
