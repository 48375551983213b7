// The fuzz harness over its seeds and a bounded number of random variations
// of them, in every build (the sanitizer passes included).

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The harness comes from the fuzz target linked into this test.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

TEST(LinkFuzzSmoke, seeds_and_their_variations_run_clean) {
  std::vector<std::vector<std::uint8_t>> seeds;
  // QORV_SEEDS_DIR is a path defined at build time.
  DIR* dir = opendir(QORV_SEEDS_DIR);
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    // Skips ".", ".." and hidden files.
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string(QORV_SEEDS_DIR) + "/" + entry->d_name, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  closedir(dir);
  // Guards against an empty or mislocated seed directory that would let the test pass without
  // running anything.
  ASSERT_GE(seeds.size(), 5u);
  // A fixed seed gives the same variations on every run.
  std::mt19937 random(20261214);
  for (auto const& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int i = 0; i < 300; ++i) {
      std::vector<std::uint8_t> variant = seed;
      // Between 1 and 4 edits; the loop stops early if deletions empty the input.
      int const edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits && !variant.empty(); ++e) {
        std::size_t const at = random() % variant.size();
        // Each edit overwrites, deletes or inserts one byte at a random position.
        switch (random() % 3) {
          case 0: variant[at] = static_cast<std::uint8_t>(random()); break;
          case 1: variant.erase(variant.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: variant.insert(variant.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
        }
      }
      LLVMFuzzerTestOneInput(variant.data(), variant.size());
    }
  }
}
