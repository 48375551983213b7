/*
 * Checks Config against files written to a temporary directory named by the process id. Each test
 * builds the valid Base() document, applies a merge patch or edits it directly, and writes it. It
 * then either reads values back or compares the full error text through ErrorOf. The cases cover
 * the message for each kind of bad key, unreadable files, defaults, log level texts, how the
 * default interface is chosen, what an interface carries, trailing text, and the refusal to pack.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Phy = bt_drivers::DeviceTypes::Phy;
using AddrType = bt_drivers::DeviceTypes::AddrType;

// Every flag is true except "ext-adv", so the assertions show that flags are read and not
// defaulted. The phy and address texts mix cases and spellings; the expectations below show "m2"
// read as Le2M, "PUBLIC" as Public and "other" as Unknown.
json Capabilities() {
  json caps = {{"max-tx-power", -4},
               {"max-mtu-size", 247},
               {"max-gatt-client-char-value-len", 500},
               {"max-gatt-client-desc-value-len", 501},
               {"max-gatt-server-desc-value-len", 502},
               {"max-gatt-server-char-value-len", 503},
               {"scanPhys", {"1M", "m2"}},
               {"connPhys", {"coded"}},
               {"advPhys", json::array()},
               {"addr-types", {"PUBLIC", "random", "other"}}};
  for (char const* flag :
       {"adv", "scan", "conn", "gatt-srv", "gatt-cli", "conn-adv", "scn-adv", "ext-adv", "passive-scan",
        "peri-role-conn-phy-change", "cent-role-conn-phy-change", "peri-role-conn-parms-change",
        "cent-role-conn-parms-change", "conn-latency-change", "conn-duplicate-mac", "gatt-server-dynamic-gatt",
        "gatt-server-polymorphic-gatt", "gatt-client-char-write-with-offset", "gatt-client-char-write-no-response",
        "gatt-client-desc-write-with-offset"}) {
    caps[flag] = std::string(flag) != "ext-adv";
  }
  return caps;
}

// Gives only the keys the reader requires, so the shared counts and protection-time take their
// defaults.
json Iface() {
  return {{"driver", {{"name", "bluetopia"}, {"cfg", {{"driverCfg", {{"commCfg", {{"port", "/dev/ttyS1"}}}}}}}}},
          {"device",
           {{"vendor", "vendor"},
            {"part", "part"},
            {"resources", {{"adv-cnt", 4}, {"conn-cnt", 8}}},
            {"capabilities", Capabilities()}}}};
}

class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid keeps concurrent runs of the test binary out of each other's files; TearDown removes
    // the whole directory.
    dir_ = fs::temp_directory_path() / ("config_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    configPath_ = (dir_ / "vedirevo.json").string();
    storagePath_ = (dir_ / "storage.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  json Base() const {
    return {{"bluetooth", {{"ifaces", {{"hci0", Iface()}}}}},
            {"api-server", {{"port", 7390}}},
            {"log", {{"level", "debug"}}},
            {"storage", {{"path", storagePath_}}}};
  }

  // The base configuration with an RFC 7386 patch applied (null removes).
  std::string Write(json const& patch) const {
    // merge_patch merges objects recursively, so a patch such as {"driver": {"name": ""}} keeps
    // the sibling "cfg" and "device" keys.
    json document = Base();
    document.merge_patch(patch);
    std::ofstream(configPath_) << document.dump(2);
    return configPath_;
  }

  // Writes a one-byte file with the given permission bits, used where a path must exist but be
  // unreadable, unwritable or not executable.
  std::string File(std::string const& name, fs::perms perms) const {
    fs::path const path = dir_ / name;
    std::ofstream(path) << "x";
    fs::permissions(path, perms);
    return path.string();
  }

  // Only std::runtime_error is caught, so any other exception escapes and fails the test; "no
  // error" marks a file that loaded.
  static std::string ErrorOf(std::string const& path) {
    try {
      Config config(path);
    } catch (std::runtime_error const& error) {
      return error.what();
    }
    return "no error";
  }

  fs::path dir_;
  std::string configPath_;
  std::string storagePath_;
};

// Each row's patch breaks one key of the valid base, so its message is the first and only error.
// Errors inside "bluetooth" name only the section, whereas a bound key such as port is named with
// its path. A protection-time of 65566 would be 30, the default, if cut to 16 bits, and it is
// refused instead.
TEST_F(ConfigTest, ReportsTheFirstErrorBehindTheParsePrefix) {
  // Files for the permission rows: readOnly cannot serve as the backup, and plain is not
  // executable.
  std::string const readOnly = File("read-only", fs::perms::owner_read);
  std::string const plain = File("plain", fs::perms::owner_read | fs::perms::owner_write);
  std::string const dir = dir_.string();
  struct Row {
    json patch;
    std::string error;  // after "Failed to parse config file [<path>]: "
    bool prefixOnly;    // nlohmann's own text follows the given start
  } const rows[] = {
      {{{"api-server", nullptr}}, "Missing mandatory key(s) [api-server]", false},
      {{{"bluetooth", nullptr}, {"storage", nullptr}}, "Missing mandatory key(s) [bluetooth, storage]", false},
      {{{"api-server", {{"port", 65536}}}},
       "In json object [port->api-server]: Can't unpack json value [65536]: Conversion is not invariant", false},
      {{{"api-server", {{"port", -1}}}},
       "In json object [port->api-server]: Can't unpack json value [-1]: Conversion is not invariant", false},
      {{{"api-server", {{"port", "7390"}}}}, "In json object [port->api-server]: ", true},
      {{{"api-server", {{"port", nullptr}}}}, "In json object [api-server]: Missing mandatory key(s) [port]", false},
      {{{"log", {{"level", "verbose"}}}}, "In json object [log]: Unknown Log level [verbose]", false},
      {{{"storage", {{"path", nullptr}}}}, "In json object [storage]: Missing mandatory key(s) [path]", false},
      {{{"storage", {{"bak-path", storagePath_}}}},
       "In json object [storage]: Data path and data bak path can't be same \"" + storagePath_ + "\"", false},
      {{{"storage", {{"path", ""}}}}, "In json object [storage]: Invalid storage path: Empty", false},
      {{{"storage", {{"path", dir}}}},
       "In json object [storage]: Invalid storage path: Path \"" + dir + "\" is not readable", false},
      {{{"storage", {{"bak-path", readOnly}}}},
       "In json object [storage]: Invalid storage bak path: Path \"" + readOnly + "\" is not writable", false},
      {{{"storage", {{"preserver-exe", plain}}}},
       "In json object [storage]: Invalid value of key \"preserver-exe\": Path \"" + plain + "\" is not executable",
       false},
      {{{"storage", {{"preserver-exe", dir + "/missing"}}}},
       "In json object [storage]: Invalid value of key \"preserver-exe\": Path \"" + dir +
           "/missing\" is not executable",
       false},
      {{{"bluetooth", {{"ifaces", nullptr}}}}, "In json object [bluetooth]: ", true},
      {{{"bluetooth", {{"default-iface", ""}}}}, "In json object [bluetooth]: Missing default iface", false},
      {{{"bluetooth", {{"default-iface", "x"}}}}, "In json object [bluetooth]: Unknown default iface [x]", false},
      {{{"bluetooth", {{"ifaces", {{"hci0", {{"driver", {{"name", ""}}}}}}}}}},
       "In json object [bluetooth]: Bluetooth driver name can't be empty", false},
      {{{"bluetooth", {{"ifaces", {{"hci0", {{"driver", {{"cfg", "text"}}}}}}}}}}, "In json object [bluetooth]: ",
       true},
      {{{"bluetooth", {{"ifaces", {{"hci0", {{"device", {{"capabilities", {{"scan", nullptr}}}}}}}}}}}},
       "In json object [bluetooth]: ", true},
      {{{"bluetooth", {{"ifaces", {{"hci0", {{"device", {{"capabilities", {{"scan", 1}}}}}}}}}}}},
       "In json object [bluetooth]: ", true},
      {{{"bluetooth", {{"ifaces", {{"hci0", {{"device", {{"resources", {{"protection-time", 0}}}}}}}}}}}},
       "In json object [bluetooth]: protection-time must be a whole number of seconds from 1 to 180, not 0", false},
      {{{"bluetooth", {{"ifaces", {{"hci0", {{"device", {{"resources", {{"protection-time", 65566}}}}}}}}}}}},
       "In json object [bluetooth]: protection-time must be a whole number of seconds from 1 to 180, not 65566",
       false},
      {{{"bluetooth", {{"ifaces", {{"hci0", {{"device", {{"resources", {{"protection-time", 1.5}}}}}}}}}}}},
       "In json object [bluetooth]: protection-time must be a whole number of seconds from 1 to 180, not 1.5",
       false},
  };
  // Prefix rows check only the start of the message and that nlohmann added some text after it,
  // since that text is the library's.
  for (Row const& row : rows) {
    std::string const path = Write(row.patch);
    std::string const error = ErrorOf(path);
    std::string const expected = "Failed to parse config file [" + path + "]: " + row.error;
    if (row.prefixOnly) {
      EXPECT_EQ(0u, error.find(expected)) << row.patch << "\n" << error;
      EXPECT_GT(error.size(), expected.size()) << error;
    } else {
      EXPECT_EQ(expected, error) << row.patch;
    }
  }
}

TEST_F(ConfigTest, UnreadableOrMissingFilesAreReported) {
  // An empty path fails without the parse prefix, a missing file gets the prefix, and truncated
  // JSON is checked only for the prefix.
  EXPECT_EQ("Failed to load config: Missing path to config file", ErrorOf(""));
  std::string const missing = (dir_ / "missing.json").string();
  EXPECT_EQ("Failed to parse config file [" + missing + "]: Failed to open file [" + missing + "]",
            ErrorOf(missing));
  std::ofstream(configPath_) << "{\"bluetooth\": ";
  EXPECT_EQ(0u, ErrorOf(configPath_).find("Failed to parse config file [" + configPath_ + "]: "));
}

// An empty "ifaces" object converts to an empty map without error and is refused by the section's
// own check. A patch cannot produce it, since merging {} into an object changes nothing.
TEST_F(ConfigTest, RefusesAnEmptyInterfaceList) {
  json document = Base();
  document["bluetooth"]["ifaces"] = json::object();
  std::ofstream(configPath_) << document.dump();
  EXPECT_EQ("Failed to parse config file [" + configPath_ + "]: In json object [bluetooth]: Can't find any iface",
            ErrorOf(configPath_));
}

TEST_F(ConfigTest, AppliesDefaults) {
  // Removing "log" and pointing storage at "/a" leaves everything else at its default; "/a.bak" is
  // derived from the path.
  Config config(Write({{"log", nullptr}, {"storage", {{"path", "/a"}}}}));
  EXPECT_EQ(Log::Level::Info, config.GetLog().GetLevel());
  EXPECT_EQ(7390, config.GetApiServer().GetPort());
  EXPECT_EQ("/a", config.GetStorage().GetPath());
  EXPECT_EQ("/a.bak", config.GetStorage().GetBakPath());
  EXPECT_EQ("", config.GetStorage().GetPreserverExe());
  auto const& iface = config.GetBluetooth().GetIfaces().at("hci0");
  EXPECT_EQ((std::pair<std::uint16_t, std::uint16_t>(4, 8)), iface.GetResources());
  EXPECT_EQ((std::pair<std::uint16_t, std::uint16_t>(1, 1)), iface.GetSharedResources());
  EXPECT_EQ(std::chrono::seconds(30), iface.GetProtectionTime());
  EXPECT_EQ("hci0", config.GetBluetooth().GetDefaultIface());
}

// Level texts are not matched exactly: case is ignored and short forms such as "Err" and "dbg" are
// accepted. An empty object or empty text gives Info.
TEST_F(ConfigTest, ReadsLogLevels) {
  struct Row {
    json log;
    Log::Level level;
  } const rows[] = {
      {json::object(), Log::Level::Info},
      {{{"level", ""}}, Log::Level::Info},
      {{{"level", "NONE"}}, Log::Level::None},
      {{{"level", "Err"}}, Log::Level::Error},
      {{{"level", "warn"}}, Log::Level::Warning},
      {{{"level", "dbg"}}, Log::Level::Debug},
  };
  for (Row const& row : rows) {
    json document = Base();
    document["log"] = row.log;
    std::ofstream(configPath_) << document.dump();
    EXPECT_EQ(row.level, Config(configPath_).GetLog().GetLevel()) << row.log;
  }
}

TEST_F(ConfigTest, DefaultIfaceIsTheLastByNameUnlessNamed) {
  // Adding hci1 beside the base's hci0 makes hci1 the default as the last name in order. Naming
  // hci0 overrides that, while the map still iterates hci0 first.
  json two = {{"bluetooth", {{"ifaces", {{"hci1", Iface()}}}}}};
  EXPECT_EQ("hci1", Config(Write(two)).GetBluetooth().GetDefaultIface());
  two["bluetooth"]["default-iface"] = "hci0";
  Config config(Write(two));
  EXPECT_EQ("hci0", config.GetBluetooth().GetDefaultIface());
  ASSERT_EQ(2u, config.GetBluetooth().GetIfaces().size());
  EXPECT_EQ("hci0", config.GetBluetooth().GetIfaces().begin()->first);
}

TEST_F(ConfigTest, ReadsInterfaceDriverResourcesAndCapabilities) {
  // The preserver carries only the owner-read and others-execute bits and is still accepted.
  std::string const exe = File("preserve.sh", fs::perms::owner_read | fs::perms::others_exec);
  // Also shows that a shared count of 0 is accepted, that an unknown top-level section is ignored,
  // and that an explicit bak-path replaces the default.
  json const patch = {
      {"bluetooth",
       {{"ifaces", {{"hci0", {{"device", {{"resources", {{"shared-adv-cnt", 3}, {"shared-conn-cnt", 0}, {"protection-time", 2}}}}}}}}}}},
      {"storage", {{"bak-path", storagePath_ + ".old"}, {"preserver-exe", exe}}},
      {"unknown-section", {{"x", 1}}}};
  Config config(Write(patch));
  auto const& iface = config.GetBluetooth().GetIfaces().at("hci0");
  EXPECT_EQ("bluetopia", iface.GetDriverName());
  EXPECT_EQ(Iface()["driver"]["cfg"], iface.GetDriverCfg());
  EXPECT_EQ("vendor", iface.GetVendor());
  EXPECT_EQ("part", iface.GetPart());
  EXPECT_EQ((std::pair<std::uint16_t, std::uint16_t>(3, 0)), iface.GetSharedResources());
  EXPECT_EQ(std::chrono::seconds(2), iface.GetProtectionTime());
  auto const& caps = iface.GetCapabilities();
  EXPECT_EQ(-4, caps.maxTxPower);
  EXPECT_EQ(247, caps.maxMtuSize);
  EXPECT_TRUE(caps.scan);
  EXPECT_FALSE(caps.extAdv);
  EXPECT_EQ(503, caps.maxGattServerCharValueLen);
  EXPECT_EQ((std::set<Phy>{Phy::Le1M, Phy::Le2M}), caps.scanPhys);
  EXPECT_EQ((std::set<Phy>{Phy::Coded}), caps.connPhys);
  EXPECT_TRUE(caps.advPhys.empty());
  EXPECT_EQ((std::set<AddrType>{AddrType::Unknown, AddrType::Public, AddrType::Random}), caps.addrTypes);
  EXPECT_EQ(storagePath_ + ".old", config.GetStorage().GetBakPath());
  EXPECT_EQ(exe, config.GetStorage().GetPreserverExe());
}

TEST_F(ConfigTest, IgnoresTextAfterTheFirstDocument) {
  // Whatever follows the first document is ignored, even an unclosed brace.
  std::ofstream(configPath_) << Base().dump() << " trailing {";
  EXPECT_EQ("no error", ErrorOf(configPath_));
}

TEST_F(ConfigTest, PackingTheWholeConfigurationIsRefused) {
  Config config(Write(json::object()));
  // ToJson fails on the first section it packs, and the error names that section.
  try {
    config.ToJson();
    FAIL();
  } catch (jsonpack::Object::Exception const& error) {
    EXPECT_STREQ("In json object [bluetooth]: Not implemented", error.what());
  }
}

}  // namespace
}  // namespace qorv
