// Cost of turning a large handler result into shards: the GBK percent-encoding and the cut, and
// the whole of GetResult with the payload cipher, for a mixed Chinese and ASCII text a little
// over the default shard size.
#include <benchmark/benchmark.h>

#include <string>

#include "msg/pool/shading.h"
#include "utils/payload_key.h"

namespace {

std::string MixedText(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "软件包 kernel-5.10.0 安装成功, exit 0; ";
  return out;
}

void BM_MsgShadingQuoted(benchmark::State& state) {
  const std::string text = MixedText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto cut = oska::pool::MsgShading(text, 750000, true);
    benchmark::DoNotOptimize(cut);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MsgShadingQuoted)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_GetResultEncrypted(benchmark::State& state) {
  const std::string text = MixedText(static_cast<std::size_t>(state.range(0)));
  oska::config::AgentOptions options;
  options.AgentConfig = std::make_shared<oska::config::AgentConfig>();
  options.AgentConfig->Base = std::make_shared<oska::config::Base>();
  options.AgentConfig->Mqtt = std::make_shared<oska::config::Mqtt>();
  options.AgentConfig->Base->CipherEnable = true;
  options.AgentConfig->Mqtt->ShadingMTU = 750000;
  auto cipher = oska::utils::AESCipher::Create(
      oska::utils::PayloadKey("0123456789abcdefghijABCDEFGHIJ01", "kLmNoPqRsTuVwXyZ"));
  if (!cipher.ok()) {
    state.SkipWithError(cipher.error().text().c_str());
    return;
  }
  oska::types::MessageExtend task;
  task.MsgKey = "bench";
  for (auto _ : state) {
    auto shards = oska::pool::GetResult(text, options, oska::log::Default(), task, &cipher.value());
    benchmark::DoNotOptimize(shards);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GetResultEncrypted)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
