// The storage file is outside input: whatever bytes are found at the path,
// loading ends with a usable record tree, and what it packs loads back to the
// same thing. Seeded random mutations of valid files keep this bounded and
// repeatable.

#include "storage/storage.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qorv/log.h"
#include "temp_dir.h"

namespace qorv {
namespace {

std::string const kSeeds[] = {
    R"({"birth":1600000000,"revision":4,"stamp":"a","users":{"u":{"bt-ifaces":{"hci0":{"reservations":{"1":{"addr":"AA:BB:CC:DD:EE:FF","addr-type":"public","context":{"a":[1,2]},"type":"connection"},"2":{"type":"advertiser"}}}}}}})",
    R"({"users":{"a":null,"b":{"bt-ifaces":{"x":null,"y":{"reservations":{"007":{"type":"scanner","addr":"zz","addr-type":"odd"},"65535":{"context":null,"type":"advertiser"}}}}}}})",
    R"([1,2,{"users":{}}])",
};

std::string Mutate(std::string text, std::mt19937& rng) {
  static char const kAlphabet[] = "{}[]\":,0123456789-.eE nulltruefalse\\";
  int const edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    std::size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0:
        text.erase(at, 1 + rng() % 3);
        break;
      case 1:
        text.insert(at, 1, kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
        break;
      case 2:
        text[at] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
        break;
      default:
        text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12));
        break;
    }
  }
  return text;
}

// An entry whose records all pack as empty objects is written as
// {"reservations":{}} (its records still hold their identifiers) and reads
// back as an empty entry: the one difference a reload may show.
nlohmann::json WithoutEmptyEntries(nlohmann::json data) {
  if (!data.contains("users")) return data;
  for (auto& user : data["users"]) {
    if (!user.is_object()) continue;
    for (auto& entry : user["bt-ifaces"]) {
      if (entry.is_object() && entry["reservations"].empty()) entry = nullptr;
    }
  }
  return data;
}

TEST(StorageLoadMutation, any_file_content_loads_to_a_tree_whose_packing_is_a_fixed_point) {
  Logger::Instance().SetLevel(Log::Level::None);
  auto io = std::make_shared<asio::io_context>();
  testing::TempDir dir;
  std::string const path = dir.File("s.json");
  std::string const bak = dir.File("s.json.bak");
  std::mt19937 rng(20261214);
  int loaded_with_users = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string const input = Mutate(kSeeds[round % 3], rng);
    SCOPED_TRACE(input);
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directory(dir.Path());
    testing::WriteFile(path, input);

    nlohmann::json first;
    {
      Storage storage(io, path, bak, "", "stamp");
      storage.EnableSave(false);
      first = storage.GetData().ToJson();
      if (first.contains("users")) ++loaded_with_users;
    }
    // A file read whole is left as it is (unchanged, the destruction writes
    // nothing); an unreadable one is moved aside; one with unreadable records
    // is copied aside, and the save at destruction leaves those out.
    std::vector<std::string> kept;
    for (auto const& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.path().string() != path) kept.push_back(testing::ReadFile(entry.path().string()));
    }
    if (kept.empty()) {
      ASSERT_EQ(testing::ReadFile(path), input);
    } else {
      ASSERT_EQ(kept, std::vector<std::string>{input});
    }

    testing::WriteFile(path, first.dump());
    Storage again(io, path, bak, "", "stamp");
    again.EnableSave(false);
    ASSERT_EQ(again.GetData().ToJson(), WithoutEmptyEntries(first));
  }
  Logger::Instance().SetLevel(Log::Level::Debug);
  EXPECT_GT(loaded_with_users, 100);  // the mutations do not all break the file
}

}  // namespace
}  // namespace qorv
