#include "utils/aes_cipher.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "base/base64.h"

namespace oska::utils {
namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::string_view kDecryptErrText = "aesCBCDecrypt err";

// The oldest error OpenSSL queued on this thread, and the queue cleared for the next call.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

base::Error CipherError(std::string_view what) {
  return base::Error(fmt::format("aes: {}: {}", what, OpenSSLErrorText()));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes int lengths; the payloads are far below that, but refuse rather than truncate.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX - kBlockSize); }

// Encryption runs in pieces of this size, each Base64-encoded straight into the result while it
// is still in the cache; a multiple of both the block and the Base64 group, so only the last
// piece carries padding.
constexpr std::size_t kPieceSize = 48 * 1024;

}  // namespace

struct AESCipher::State {
  std::array<unsigned char, kPayloadKeySize> key{};
  std::array<unsigned char, kPayloadIVSize> iv{};
  EVP_CIPHER* cipher = nullptr;  // fetched once; EVP allows sharing it between contexts

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
    EVP_CIPHER_free(cipher);
  }
};

base::Result<AESCipher> AESCipher::Create(const PayloadKey& key) {
  if (key.Key.size() != kPayloadKeySize) {
    return base::Error(fmt::format("aes: invalid key size {}", key.Key.size()));
  }
  if (key.IV.size() != kPayloadIVSize) {
    return base::Error(fmt::format("aes: invalid IV size {}", key.IV.size()));
  }
  auto state = std::make_shared<State>();
  std::memcpy(state->key.data(), key.Key.data(), kPayloadKeySize);
  std::memcpy(state->iv.data(), key.IV.data(), kPayloadIVSize);
  state->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (state->cipher == nullptr) return CipherError("cannot load AES-256-CBC");
  return AESCipher(std::move(state));
}

base::Result<std::string> AESCipher::Encrypt(std::string_view plaintext) const {
  if (!FitsInt(plaintext.size())) return base::Error("aes: plaintext too large");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CipherError("cannot create cipher context");
  if (EVP_EncryptInit_ex2(ctx.get(), state_->cipher, state_->key.data(), state_->iv.data(),
                          nullptr) != 1) {
    return CipherError("encrypt init");
  }
  // PKCS#7: always 1 to 16 bytes of padding, a whole block when the length is already aligned.
  const std::size_t cipher_size = (plaintext.size() / kBlockSize + 1) * kBlockSize;
  std::string out(base::Base64EncodedSize(cipher_size), '\0');
  char* text = out.data();
  std::array<unsigned char, kPieceSize + kBlockSize> piece;
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  std::size_t left = plaintext.size();
  while (true) {
    const std::size_t take = std::min(left, kPieceSize);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), piece.data(), &n, in, static_cast<int>(take)) != 1) {
      return CipherError("encrypt");
    }
    in += take;
    left -= take;
    int tail = 0;
    if (left == 0 && EVP_EncryptFinal_ex(ctx.get(), piece.data() + n, &tail) != 1) {
      return CipherError("encrypt final");
    }
    const std::size_t produced = static_cast<std::size_t>(n + tail);
    base::Base64EncodeInto({reinterpret_cast<const char*>(piece.data()), produced}, text);
    text += base::Base64EncodedSize(produced);
    if (left == 0) break;
  }
  return out;
}

base::Result<std::string> AESCipher::Decrypt(std::string_view ciphertext) const {
  auto decoded = base::Base64Decode(ciphertext);
  if (!decoded.ok()) return decoded.error();
  std::string data = std::move(decoded).value();
  // An empty text is not a ciphertext either: every encryption yields at least one block.
  if (data.empty() || data.size() % kBlockSize != 0)
    return base::Error(std::string(kDecryptErrText));
  if (!FitsInt(data.size())) return base::Error("aes: ciphertext too large");

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CipherError("cannot create cipher context");
  if (EVP_DecryptInit_ex2(ctx.get(), state_->cipher, state_->key.data(), state_->iv.data(),
                          nullptr) != 1) {
    return CipherError("decrypt init");
  }
  // The padding is removed below by our own lenient rule, not by EVP's strict check.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  int n1 = 0;
  int n2 = 0;
  // In place: EVP allows the output to be exactly the input buffer.
  if (EVP_DecryptUpdate(ctx.get(), p, &n1, p, static_cast<int>(data.size())) != 1) {
    return CipherError("decrypt");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), p + n1, &n2) != 1) return CipherError("decrypt final");
  data.resize(static_cast<std::size_t>(n1 + n2));

  const std::size_t pad = static_cast<unsigned char>(data.back());
  if (pad <= data.size()) data.resize(data.size() - pad);
  return data;
}

}  // namespace oska::utils
