#include "utils/aes_cipher.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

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

bool InAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Base64 of the cipher's wire form through OpenSSL's block coder, which is several times faster
// than a table loop. EVP_DecodeBlock is more lenient than the wire rules (it trims blanks and
// '-' at the ends, reads '=' anywhere as a zero symbol, knows nothing of line breaks), so it only
// sees texts that are plainly in the common form: no line breaks, whole quanta, at most two '='
// and only at the end, alphabet symbols at both ends (a line break or any other stray byte inside
// makes it refuse). Everything else, and anything it refuses, goes to the exact decoder, which
// also names the offending byte.
base::Result<std::string> WireDecode(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0 || n % 4 != 0 || !FitsInt(n)) return base::Base64Decode(text);
  std::size_t pad = 0;
  while (pad < 2 && text[n - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, n - pad);
  if (body.empty() || !InAlphabet(static_cast<unsigned char>(body.front())) ||
      !InAlphabet(static_cast<unsigned char>(body.back())) ||
      std::memchr(body.data(), '=', body.size()) != nullptr) {
    return base::Base64Decode(text);
  }
  std::string out(n / 4 * 3, '\0');
  const int got =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(n));
  if (got < 0 || static_cast<std::size_t>(got) != out.size()) return base::Base64Decode(text);
  out.resize(out.size() - pad);  // the block coder decodes '=' as zero bits
  return out;
}

std::string WireEncode(const unsigned char* data, std::size_t n) {
  // EVP_EncodeBlock writes a terminating NUL after the 4/3 text.
  std::string out((n + 2) / 3 * 4 + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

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
  std::string out(plaintext.size() + kBlockSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0;
  int n2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return CipherError("encrypt");
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + n1, &n2) != 1) return CipherError("encrypt final");
  return WireEncode(o, static_cast<std::size_t>(n1 + n2));
}

base::Result<std::string> AESCipher::Decrypt(std::string_view ciphertext) const {
  auto decoded = WireDecode(ciphertext);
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
