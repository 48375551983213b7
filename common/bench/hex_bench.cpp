// Hex text of notification-sized payloads both ways, as the controller's API
// carries them (built, not run as a test), beside a decoder that cuts the text
// into one string per byte for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qorv/hex.h"
#include "qorv/strings.h"

namespace {

std::vector<std::uint8_t> Payload(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

void Encode(benchmark::State& state) {
  auto const bytes = Payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qorv::ToHexString(bytes, "", true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Decode(benchmark::State& state) {
  std::string const text = qorv::ToHexString(Payload(static_cast<std::size_t>(state.range(0))), "", true);
  for (auto _ : state) benchmark::DoNotOptimize(qorv::FromHexString(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void DecodeStringPerByte(benchmark::State& state) {
  std::string const text = qorv::ToHexString(Payload(static_cast<std::size_t>(state.range(0))), "", true);
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes;
    for (std::string const& pair : qorv::Chunk(text, 2)) {
      bytes.push_back(static_cast<std::uint8_t>(qorv::HexDigitValue(pair[0]) * 16 + qorv::HexDigitValue(pair[1])));
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 20, 182 and 509 bytes: the payload of a notification at MTU 23, 185 and
// 517 (the last also the longest attribute value).
BENCHMARK(Encode)->Arg(20)->Arg(182)->Arg(509)->Arg(65536);
BENCHMARK(Decode)->Arg(20)->Arg(182)->Arg(509)->Arg(65536);
BENCHMARK(DecodeStringPerByte)->Arg(182)->Arg(509);

}  // namespace

BENCHMARK_MAIN();
