// Payload cipher and message record kernels. The raw EVP loops run the same AES-256-CBC work
// without Base64 or our wrapper, so the ratio shows what the wrapper costs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "types/message.h"
#include "utils/aes_cipher.h"

namespace {

using oska::types::MessageExtend;
using oska::types::Publish;
using oska::types::PublishProperties;
using oska::utils::AESCipher;
using oska::utils::PayloadKey;

// One key and IV for every benchmark in the process, built on the first call; the raw EVP loop
// reads these same bytes, so both paths encrypt identical work.
const PayloadKey& BenchKey() {
  static const PayloadKey key("k3Y9aZ0qLm2Pw8Rt5Vx7Nb4Hc6Jd1Fg0", "iV1o2Zj9Gi9Ji5Wt");
  return key;
}

const AESCipher& Cipher() {
  static const AESCipher cipher = std::move(AESCipher::Create(BenchKey())).value();
  return cipher;
}

// Result-like JSON text of `n` bytes.
std::string Text(std::size_t n) {
  // Each append adds a 61-byte fragment, so the loop overshoots `n` by at most 60 bytes and n + 64
  // holds that without reallocating; the resize then trims to exactly `n`, possibly mid-fragment.
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) s += R"({"name":"openssl-libs","version":"3.0.7","release":"25.el9"},)";
  s.resize(n);
  return s;
}

void BM_Encrypt(benchmark::State& state) {
  // The text is built before the loop, so only Encrypt is timed; the bytes counted are the
  // plaintext's, not the longer encoded output's.
  const std::string plain = Text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = Cipher().Encrypt(plain);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt(benchmark::State& state) {
  // Decrypt gets real wrapper output to work on, and the rate again counts plaintext bytes, so its
  // figure lines up with BM_RawEvpDecrypt's.
  const std::string cipher_text = *Cipher().Encrypt(Text(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto r = Cipher().Decrypt(cipher_text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawEvp(benchmark::State& state, bool encrypt) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string plain = Text(n);
  std::string in = plain;
  // CBC padding adds 1 to 16 bytes: 1000 bytes become 1008, and 750000, a multiple of 16, gains a
  // whole block to 750016, the most this buffer must hold.
  std::string out(n + 16, '\0');
  const auto* key = reinterpret_cast<const unsigned char*>(BenchKey().Key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(BenchKey().IV.data());
  // Fetched once outside the loop so the algorithm lookup is not timed; the context is likewise
  // reused across iterations and freed after them.
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!encrypt) {
    // Decrypt real ciphertext: encrypt the text once up front.
    int a = 0, b = 0;
    EVP_EncryptInit_ex2(ctx, aes, key, iv, nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + a, &b);
    // From here `in` holds the ciphertext, a + b bytes, and `out` is reused for the decrypted
    // text, which is never longer than the ciphertext.
    in.assign(out.data(), static_cast<std::size_t>(a + b));
  }
  for (auto _ : state) {
    int a = 0, b = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* i = reinterpret_cast<const unsigned char*>(in.data());
    if (encrypt) {
      // Re-initialising with the same key and IV each iteration restarts the chain, so every
      // iteration processes the whole message from its first block.
      EVP_EncryptInit_ex2(ctx, aes, key, iv, nullptr);
      EVP_EncryptUpdate(ctx, o, &a, i, static_cast<int>(in.size()));
      EVP_EncryptFinal_ex(ctx, o + a, &b);
    } else {
      EVP_DecryptInit_ex2(ctx, aes, key, iv, nullptr);
      EVP_DecryptUpdate(ctx, o, &a, i, static_cast<int>(in.size()));
      EVP_DecryptFinal_ex(ctx, o + a, &b);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(aes);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawEvpEncrypt(benchmark::State& state) { RawEvp(state, true); }
void BM_RawEvpDecrypt(benchmark::State& state) { RawEvp(state, false); }

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = Text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(oska::base::Base64Encode(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
  // The text is the Base64 of 750000 bytes, 1000000 characters, but the rate counts the 750000
  // decoded bytes.
  const std::string text = oska::base::Base64Encode(Text(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(oska::base::Base64Decode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A result shard as the store keeps it: the encrypted payload of `n` bytes dominates.
MessageExtend Shard(std::size_t n) {
  auto props = std::make_shared<PublishProperties>();
  props->User = {{"ACK", "0"}, {"messageId", "m-1"}, {"uuid", "u-1"}, {"seq", "0"},
                 {"tag", "t"}, {"sign", "123"},      {"total", "456"}};
  auto response = std::make_shared<Publish>();
  response->QoS = 1;
  response->Retain = true;
  response->Topic = "server/return";
  response->Properties = props;
  response->Payload = *Cipher().Encrypt(Text(n));
  MessageExtend m;
  m.MemberKey = "oska_member_m-1_0";
  m.Length = 19;
  m.MsgType = 4;
  m.Body = R"({"messageId":"m-1"})";
  m.MsgKey = "m-1";
  m.Response = response;
  m.Lable = {"oska_member_m-1_0"};
  return m;
}

void BM_MarshalMessageExtend(benchmark::State& state) {
  const MessageExtend m = Shard(static_cast<std::size_t>(state.range(0)));
  // Keeps the size of the last serialised text, so the rate is in output bytes, which exceed the
  // payload by the record's other fields.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = oska::types::Marshal(m);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_UnmarshalMessageExtend(benchmark::State& state) {
  const std::string text = oska::types::Marshal(Shard(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto r = oska::types::UnmarshalMessageExtend(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The envelope decoder's scratch record: built zero, filled, copied out. Measures what a pool of
// reusable records could save at most.
void BM_ScratchRecord(benchmark::State& state) {
  const std::string body = R"({"messageId":"m-1","data":{"pkgs":["a","b"]}})";
  // Made once outside the loop, so each iteration copies the shared pointer rather than allocating
  // a request.
  auto request = std::make_shared<const Publish>();
  for (auto _ : state) {
    MessageExtend scratch;
    scratch.Length = static_cast<std::int64_t>(body.size());
    scratch.MsgType = 4;
    scratch.Body = body;
    scratch.MsgKey = "m-1";
    scratch.Ack = "0";
    scratch.Request = request;
    // The copy duplicates every string field and takes another reference on `request`.
    MessageExtend out = scratch;
    benchmark::DoNotOptimize(out);
  }
}

// Each wrapper benchmark takes the same arguments as its raw EVP twin, which the reporter needs to
// pair "BM_Encrypt/750000" with "BM_RawEvpEncrypt/750000".
BENCHMARK(BM_Encrypt)->Arg(750000)->Arg(1000);
BENCHMARK(BM_RawEvpEncrypt)->Arg(750000)->Arg(1000);
BENCHMARK(BM_Decrypt)->Arg(750000)->Arg(1000);
BENCHMARK(BM_RawEvpDecrypt)->Arg(750000)->Arg(1000);
BENCHMARK(BM_Base64Encode)->Arg(750000);
BENCHMARK(BM_Base64Decode)->Arg(750000);
BENCHMARK(BM_MarshalMessageExtend)->Arg(750000)->Arg(1000);
BENCHMARK(BM_UnmarshalMessageExtend)->Arg(750000)->Arg(1000);
BENCHMARK(BM_ScratchRecord);

// The console table, then each cipher direction's throughput as a ratio of the raw EVP loop's
// over the same buffer size (CPU time; medians where repetitions were asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : benchmark::ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs and every aggregate but the median are dropped; per-repetition runs share a
      // key with their median, which is reported after them and so overwrites them.
      if (run.error_occurred ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) {
        continue;
      }
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end())
        rates_[run.run_name.function_name + "/" + run.run_name.args] = rate->second;
    }
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    for (const char* direction : {"Encrypt", "Decrypt"}) {
      for (const auto& [name, rate] : rates_) {
        // For "BM_Decrypt/1000" the size is "1000" and the partner is "BM_RawEvpDecrypt/1000"; a
        // printed 0.80x means the wrapper moves 80% of the raw loop's bytes per second.
        const std::string prefix = std::string("BM_") + direction + "/";
        if (!name.starts_with(prefix)) continue;
        const std::string size = name.substr(prefix.size());
        const auto raw = rates_.find(std::string("BM_RawEvp") + direction + "/" + size);
        // A raw run that was filtered out, failed or reported a zero rate gives no usable divisor,
        // so that pair prints nothing.
        if (raw == rates_.end() || raw->second <= 0) continue;
        std::printf("%s %s bytes: %.2fx of raw EVP\n", direction, size.c_str(), rate / raw->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; anything left over is reported and ends the run with
  // status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
