/*
 * Runs the fuzzer's entry point on the sample configuration, five fixed degenerate inputs and 2000
 * random mutations of the sample. The return value is ignored, so the test fails only if a call
 * crashes or lets an exception escape.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace {

void RunOne(std::string const& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(input.data()), input.size());
}

TEST(ConfigFuzz, SampleAndItsMutationsLoadOrFailWithTheParseError) {
  std::ifstream file(QORV_SAMPLE_CONFIG);
  std::stringstream text;
  text << file.rdbuf();
  std::string const sample = text.str();
  ASSERT_FALSE(sample.empty());
  for (std::string const& seed : {sample, std::string(), std::string("{}"), std::string("[]"),
                                  std::string("{\"bluetooth\": null}"), std::string("\xff\xfe", 2)}) {
    RunOne(seed);
  }

  // Mutations stay close to the real shape, so that they reach the readers
  // of the sections rather than only the JSON syntax check.
  std::mt19937 rng(20260120);
  char const* const tokens[] = {"null", "true", "-1", "65536", "1.5", "\"\"", "{}", "[]", "\"x\"", "0", ","};
  for (int i = 0; i < 2000; ++i) {
    std::string input = sample;
    // The fixed seed makes the inputs the same on every run. Each input gets one to three edits,
    // and each edit erases 1 to 12 bytes, inserts a JSON token, or overwrites one byte with any
    // value.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      std::size_t const at = rng() % input.size();
      switch (rng() % 3) {
        case 0: input.erase(at, 1 + rng() % 12); break;
        case 1: input.insert(at, tokens[rng() % (sizeof(tokens) / sizeof(tokens[0]))]); break;
        default: input[at] = static_cast<char>(rng() % 256); break;
      }
    }
    RunOne(input);
  }
}

}  // namespace
