// Formatting cost by message size: linear growth of the text buffer keeps
// the cost per byte flat from 1 KB to 1 MB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "blobjson/blobmsg_json.h"

// Builds the message once, adding 100-character string fields (101 bytes with the terminator)
// until its raw length reaches the range; only the compact formatting inside the loop is timed.
static void format_strings(benchmark::State& state) {
  blob_buf b{};
  blob_buf_init(&b, 0);
  const std::string value(100, 'v');
  while (blob_raw_len(b.head) < static_cast<size_t>(state.range(0)))
    blobmsg_add_field(&b, BLOBMSG_TYPE_STRING, "key", value.c_str(), value.size() + 1);
  for (auto _ : state) {
    char* text = blobmsg_format_json_with_cb(b.head, true, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  // Throughput counts the message's raw bytes, not the length of the produced text.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blob_raw_len(b.head)));
  blob_buf_free(&b);
}
// Multiplier 32 gives three sizes: 1024, 32768 and 1048576.
BENCHMARK(format_strings)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);

static void add_from_string(benchmark::State& state) {
  std::string json = "{";
  // The last member may push the text past the target, so sizes land slightly above the range.
  for (int i = 0; json.size() < static_cast<size_t>(state.range(0)); ++i)
    json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": [1, 2.5, \"text\", true, null]";
  json += "}";
  for (auto _ : state) {
    // A fresh buffer each iteration, so allocation and freeing are timed along with parsing.
    blob_buf b{};
    blob_buf_init(&b, 0);
    benchmark::DoNotOptimize(blobmsg_add_json_from_string(&b, json.c_str()));
    blob_buf_free(&b);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(add_from_string)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);

BENCHMARK_MAIN();
