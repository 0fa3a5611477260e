/*
 * Checks AESCipher, which encrypts to Base64 text and decrypts from it. The tests cover ciphertext
 * lengths, repeatable output for a fixed key and IV, agreement with the openssl command line,
 * Decrypt's error texts, how the last plaintext byte decides what is stripped, key and IV size
 * checks in Create, and one cipher shared by many threads. RawCbcEncrypt and RunOrFail build
 * reference ciphertexts without going through the class.
 */
#include "utils/aes_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/base64.h"

namespace oska::utils {
namespace {

// A key for these tests only.
const PayloadKey kKey("k3Y9aZ0qLm2Pw8Rt5Vx7Nb4Hc6Jd1Fg0", "iV1o2Zj9Gi9Ji5Wt");

AESCipher MakeCipher() {
  // A failing Create is recorded as a test failure.
  auto c = AESCipher::Create(kKey);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

std::string Hex(std::string_view s) {
  // Two lowercase hex digits per byte, high half first, because openssl's -K and -iv options take
  // hex.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Raw CBC without padding, to build ciphertexts whose last plaintext byte the test chooses.
std::string RawCbcEncrypt(std::string_view blocks) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.Key.data()),
                     reinterpret_cast<const unsigned char*>(kKey.IV.data()));
  // With padding off the input must be whole 16-byte blocks. The tests pick the last plaintext
  // byte themselves.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The spare 16 bytes leave room for whatever the final call writes.
  std::string out(blocks.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(blocks.data()),
                    static_cast<int>(blocks.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  // Base64, because that is the form Decrypt accepts.
  return base::Base64Encode(out);
}

// Runs a command line and returns its standard output; fails the test when it cannot run or
// exits non-zero.
std::string RunOrFail(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "command failed (status " << status << "): " << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(AESCipherTest, CiphertextLengthsAndRoundTrips) {
  const AESCipher c = MakeCipher();
  struct Case {
    std::string name;
    std::string plain;
    std::size_t base64_len;
  };
  const std::vector<Case> cases = {
      {"empty: one block of padding", "", 24},
      {"15 bytes: one block", std::string(15, 'a'), 24},
      {"16 bytes: a whole padding block", std::string(16, 'a'), 44},
      {"17 bytes", std::string(17, 'a'), 44},
      {"Chinese text", "执行任务超时", 44},  // 18 bytes
      {"binary bytes", std::string("\x00\xff\x10\x10\x10", 5), 24},
      {"large", std::string(100000, 'z'), (100000 / 16 + 1) * 16 / 3 * 4 + 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto enc = c.Encrypt(tc.plain);
    ASSERT_TRUE(enc.ok()) << enc.error().text();
    EXPECT_EQ(enc->size(), tc.base64_len);
    auto dec = c.Decrypt(*enc);
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    EXPECT_EQ(*dec, tc.plain);
  }
}

TEST(AESCipherTest, FixedIvGivesEqualCiphertextsAndKeyMatters) {
  const AESCipher c = MakeCipher();
  // The IV is fixed, so equal plaintexts give equal ciphertexts.
  EXPECT_EQ(*c.Encrypt("same text"), *c.Encrypt("same text"));
  EXPECT_NE(*c.Encrypt("same text"), *c.Encrypt("same texT"));

  auto other = AESCipher::Create(PayloadKey(std::string(32, 'A'), kKey.IV));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other->Encrypt("same text"), *c.Encrypt("same text"));
}

TEST(AESCipherTest, AgreesWithTheOpensslCommand) {
  const AESCipher c = MakeCipher();
  const std::string plain = "{\"messageId\":\"m-1\"} 中文 " + std::string(40, '.');
  // A directory per process id keeps parallel runs from sharing the file.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("aes_vec_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "plain.txt";
  std::ofstream(file, std::ios::binary) << plain;

  // -A prints the Base64 on one line, matching Encrypt's single-line output.
  const std::string want = RunOrFail("openssl enc -aes-256-cbc -K " + Hex(kKey.Key) + " -iv " +
                                     Hex(kKey.IV) + " -base64 -A -in '" + file.string() + "'");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(*c.Encrypt(plain), want);
  auto dec = c.Decrypt(want);
  ASSERT_TRUE(dec.ok()) << dec.error().text();
  EXPECT_EQ(*dec, plain);
}

TEST(AESCipherTest, DecryptErrors) {
  const AESCipher c = MakeCipher();
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"15 bytes", base::Base64Encode(std::string(15, 'x')), "aesCBCDecrypt err"},
      {"17 bytes", base::Base64Encode(std::string(17, 'x')), "aesCBCDecrypt err"},
      {"nothing", "", "aesCBCDecrypt err"},
      {"not Base64", "this is not base64!", "illegal base64 data at input byte 4"},
      {"Base64 of 16 bytes cut short", base::Base64Encode(std::string(16, 'x')).substr(0, 22),
       "illegal base64 data at input byte 22"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.Decrypt(tc.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), tc.error);
  }
}

TEST(AESCipherTest, LenientUnpadding) {
  const AESCipher c = MakeCipher();
  const std::string body15 = "abcdefghijklmno";
  struct Case {
    std::string name;
    std::string plain_blocks;  // what the ciphertext decrypts to
    std::string want;
  };
  const std::vector<Case> cases = {
      {"last byte 0 drops nothing", body15 + '\0', body15 + '\0'},
      {"last byte beyond the length drops nothing", body15 + '\x11', body15 + '\x11'},
      {"last byte 255 in one block drops nothing", body15 + '\xff', body15 + '\xff'},
      {"other padding bytes are not checked", "abcdefghijkZZZZ\x05", "abcdefghijk"},
      {"last byte 16 drops the whole block", std::string(16, '\x10'), ""},
      {"a value above 16 drops across blocks", std::string(12, 'a') + std::string(20, '\x14'),
       std::string(12, 'a')},
      {"exactly the length drops everything", std::string(31, 'q') + '\x20', ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.Decrypt(RawCbcEncrypt(tc.plain_blocks));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, tc.want);
  }
}

TEST(AESCipherTest, CreateRefusesWrongSizes) {
  // Create refuses a 31-byte key, a 17-byte IV, and an empty key and IV alike.
  for (const auto& key :
       {PayloadKey(std::string(31, 'a'), std::string(16, 'b')),
        PayloadKey(std::string(32, 'a'), std::string(17, 'b')), PayloadKey("", "")}) {
    EXPECT_FALSE(AESCipher::Create(key).ok());
  }
}

TEST(AESCipherTest, OneCipherServesManyThreads) {
  const AESCipher c = MakeCipher();
  std::vector<std::string> plains;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    plains.push_back(std::string(1000 + i * 37, static_cast<char>('a' + i)));
    // The expected ciphertexts are computed on one thread first, for comparison with the
    // concurrent results.
    expected.push_back(*c.Encrypt(plains.back()));
  }
  std::vector<int> failures(plains.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < plains.size(); ++t) {
    // Each thread writes only its own failures slot, and the slots are read only after every join.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        auto enc = c.Encrypt(plains[t]);
        auto dec = enc.ok() ? c.Decrypt(*enc) : base::Result<std::string>(enc.error());
        if (!enc.ok() || *enc != expected[t] || !dec.ok() || *dec != plains[t]) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < plains.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace oska::utils
