// blesetupd's configuration: every key, its default and conversion, and the
// exact first error of a bad file.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app/config.h"
#include "api/handshake_settings.h"
#include "test_support.h"

namespace {

using qorv::Config;
using qorv::testing::ErrorOf;
using Json = nlohmann::json;
using bt_ctrl = qorv::tavric::bt_ctrl;

// Each test gets a fresh temporary directory holding a shell-script credentials program, so that
// Service's file and permission checks pass for Minimal().
class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array rather than a
    // pointer to a literal.
    char dir[] = "/tmp/setup-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    exe_ = dir_ + "/credentials";
    std::ofstream(exe_) << "#!/bin/sh\n";
    // 0700 makes the script executable. The credentials test lowers this to 0644 and restores it
    // afterwards.
    chmod(exe_.c_str(), 0700);
  }
  // This also removes every config file written during the test.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Holds every key the checks demand. A "cfg" of null still counts as present.
  Json Minimal() const {
    return Json{{"bluetooth",
                 {{"ctrl", {{"host", "127.0.0.1"}, {"port", 7000}}},
                  {"adv", {{"tx-pow", 4}, {"interval", 160}, {"data", {{"module", {{"name", "generic"}, {"cfg", nullptr}}}}}}},
                  {"gatts", {{"service", "01234567-89ab-cdef-0123-456789abcdef"}}},
                  {"conn", {{"max-cnt", 2}}}}},
                {"service", {{"client-credentials-exe", exe_}, {"max-process-cnt-per-client", 3}}}};
  }

  // Each call overwrites the same file. Every Config must therefore be built before the next
  // Write.
  std::string Write(std::string const& text) {
    std::string const path = dir_ + "/blesetupd.json";
    std::ofstream(path) << text;
    return path;
  }

  // Expects a failure that starts with the file prefix and returns the rest. The std::min keeps
  // substr in range when the error is shorter than the prefix, for example empty when nothing
  // threw; the EXPECT has already failed in that case.
  std::string ErrorFor(Json const& document) {
    std::string const path = Write(document.dump());
    std::string const error = ErrorOf([&] { Config config(path); });
    std::string const prefix = "Failed to parse config file [" + path + "]: ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    return error.substr(std::min(error.size(), prefix.size()));
  }

  std::string dir_;
  std::string exe_;
};

// Sets every optional key and one unknown key. Loading succeeds, which shows that keys nobody
// registered are ignored.
TEST_F(ConfigTest, values_and_defaults) {
  Json document = Minimal();
  document["bluetooth"]["adv"]["phy"] = "2M";
  document["bluetooth"]["adv"]["channel-map"] = {37, 38, 39};
  document["bluetooth"]["adv"]["addr"] = {{"mac", "c4:7c:8d:6a:5b:4c"}, {"type", "Random"}};
  document["bluetooth"]["adv"]["data"]["module"]["cfg"] = {{"primary", Json::array()}};
  document["service"]["task-regex-allowlist"] = {"^ls( .*)?$", "^(a|b)+$"};
  document["log"] = {{"level", "dbg"}};
  document["use-hdshkStart-public-key-for-secret"] = true;
  document["service"]["hdshk-nonce-start"] = 7;
  document["unknown-key"] = {{"anything", 1}};
  Config const config(Write(document.dump()));
  auto const& bluetooth = config.GetBluetooth();
  EXPECT_EQ(bluetooth.GetCtrl().GetHost().ToString(), "127.0.0.1");
  EXPECT_EQ(bluetooth.GetCtrl().GetPort(), 7000);
  auto const& adv = bluetooth.GetAdv();
  EXPECT_EQ(adv.GetTxPower(), 4);
  EXPECT_EQ(adv.GetInterval(), 160);
  EXPECT_EQ(adv.GetPhy(), bt_ctrl::phy::m2);
  EXPECT_EQ(adv.GetChannels(), (std::set<std::uint8_t>{37, 38, 39}));
  // The MAC comes back in upper case with the type name lowered and appended after a dash.
  EXPECT_EQ(adv.GetAddress().to_string(), "C4:7C:8D:6A:5B:4C-random");
  EXPECT_EQ(adv.GetModuleName(), "generic");
  EXPECT_EQ(adv.GetModuleConfig(), (Json{{"primary", Json::array()}}));
  EXPECT_EQ(bluetooth.GetGatts().GetService().front(), 0x01);
  EXPECT_EQ(bluetooth.GetGatts().GetService().size(), 16u);
  EXPECT_TRUE(bluetooth.GetGatts().GetInitialLinkKey().empty());
  EXPECT_EQ(bluetooth.GetConn().GetMaxCount(), 2u);
  EXPECT_EQ(config.GetService().GetClientCredentialsExe(), exe_);
  EXPECT_EQ(config.GetService().GetMaxProcessCountPerClient(), 3u);
  EXPECT_EQ(config.GetService().GetHandshakeNonceStart(), 7u);
  ASSERT_EQ(config.GetService().GetAllowList().size(), 2u);
  // Index 1 is the second pattern in the file, so this also checks that file order is kept.
  EXPECT_TRUE(std::regex_match("abba", config.GetService().GetAllowList()[1]));
  EXPECT_TRUE(config.GetService().GetBlockList().empty());
  EXPECT_EQ(config.GetLog().GetLevel(), qorv::Log::Level::Debug);
  EXPECT_TRUE(config.GetUseHdshkStartPublicKeyForSecret());

  // Without the optional keys: their defaults.
  Json plain = Minimal();
  // "LE coded" is not a recognised PHY text, so the result is unknown. Omitting "phy" instead
  // keeps m1, as checked at the end.
  plain["bluetooth"]["adv"]["phy"] = "LE coded";
  plain["bluetooth"]["adv"]["channel-map"] = Json::array();
  // A type without "mac" leaves the address unconverted: all zeros with an unknown type.
  plain["bluetooth"]["adv"]["addr"] = {{"type", "public"}};
  // Bluetooth has no DoUnpack calling CheckMandatory, so the missing "conn" is accepted and the
  // count stays 0.
  plain["bluetooth"].erase("conn");
  Config const defaults(Write(plain.dump()));
  EXPECT_EQ(defaults.GetBluetooth().GetAdv().GetPhy(), bt_ctrl::phy::unknown);
  EXPECT_TRUE(defaults.GetBluetooth().GetAdv().GetChannels().empty());
  EXPECT_EQ(defaults.GetBluetooth().GetAdv().GetAddress().to_string(), "00:00:00:00:00:00-unknown");
  EXPECT_EQ(defaults.GetBluetooth().GetConn().GetMaxCount(), 0u);
  EXPECT_EQ(defaults.GetLog().GetLevel(), qorv::Log::Level::Info);
  EXPECT_FALSE(defaults.GetUseHdshkStartPublicKeyForSecret());
  EXPECT_EQ(defaults.GetService().GetHandshakeNonceStart(), qorv::kHandshakeNonceStart);
  Json keyed = Minimal();
  // This gives 64 digits, which become 32 bytes: 31 zeros followed by 0xA1.
  keyed["bluetooth"]["gatts"]["initial-link-key"] = std::string(62, '0') + "A1";
  std::vector<std::uint8_t> key(32, 0);
  key[31] = 0xA1;
  EXPECT_EQ(Config(Write(keyed.dump())).GetBluetooth().GetGatts().GetInitialLinkKey(), key);
  Json noPhy = Minimal();
  EXPECT_EQ(Config(Write(noPhy.dump())).GetBluetooth().GetAdv().GetPhy(), bt_ctrl::phy::m1);
}

// Each row edits a fresh Minimal() and compares the error after the file prefix. Key paths list
// the innermost key first and join outward with "->".
TEST_F(ConfigTest, first_error_of_a_bad_file) {
  using Edit = std::function<void(Json&)>;
  // Per these rows, numbers and lists must come back unchanged after conversion. 70000 exceeds the
  // 16-bit port and 200 the 8-bit signed power. [39,37] and [37,37] would become the sets {37,39}
  // and {37}. All of them report "Conversion is not invariant".
  struct {
    char const* what;
    Edit edit;
    std::string error;  // after the file prefix; "" checks only that it fails
  } const rows[] = {
      {"no bluetooth, no service", [](Json& d) { d = Json::object(); },
       "Missing mandatory key(s) [bluetooth, service]"},
      {"not an object", [](Json& d) { d = Json::array(); }, "Missing mandatory key(s) [bluetooth, service]"},
      {"adv without interval", [](Json& d) { d["bluetooth"]["adv"].erase("interval"); },
       "In json object [adv->bluetooth]: Missing mandatory key(s) [interval]"},
      {"port 70000", [](Json& d) { d["bluetooth"]["ctrl"]["port"] = 70000; },
       "In json object [port->ctrl->bluetooth]: Can't unpack json value [70000]: Conversion is not invariant"},
      {"tx-pow 200", [](Json& d) { d["bluetooth"]["adv"]["tx-pow"] = 200; },
       "In json object [tx-pow->adv->bluetooth]: Can't unpack json value [200]: Conversion is not invariant"},
      {"channels out of order", [](Json& d) { d["bluetooth"]["adv"]["channel-map"] = {39, 37}; },
       "In json object [channel-map->adv->bluetooth]: Can't unpack json value [[39,37]]: Conversion is not invariant"},
      {"channel twice", [](Json& d) { d["bluetooth"]["adv"]["channel-map"] = {37, 37}; },
       "In json object [channel-map->adv->bluetooth]: Can't unpack json value [[37,37]]: Conversion is not invariant"},
      {"level verbose", [](Json& d) { d["log"] = {{"level", "verbose"}}; },
       "In json object [log]: Unknown Log level [verbose]"},
      {"boolean given as 1", [](Json& d) { d["use-hdshkStart-public-key-for-secret"] = 1; }, ""},
      {"nonce start past 32 bits", [](Json& d) { d["service"]["hdshk-nonce-start"] = 4294967296; },
       "In json object [hdshk-nonce-start->service]: Can't unpack json value [4294967296]: Conversion is not "
       "invariant"},
      {"host not an address", [](Json& d) { d["bluetooth"]["ctrl"]["host"] = "localhost"; },
       "In json object [ctrl->bluetooth]: Invalid address \"localhost\""},
      {"service UUID too short", [](Json& d) { d["bluetooth"]["gatts"]["service"] = "0123"; },
       "In json object [gatts->bluetooth]: Invalid UUID"},
      {"initial link key too short", [](Json& d) { d["bluetooth"]["gatts"]["initial-link-key"] = "00ff"; },
       "In json object [gatts->bluetooth]: Invalid initial link key: 64 hexadecimal digits expected"},
      {"initial link key not hex",
       [](Json& d) { d["bluetooth"]["gatts"]["initial-link-key"] = std::string(63, '0') + "g"; },
       "In json object [gatts->bluetooth]: Invalid initial link key: 64 hexadecimal digits expected"},
      {"bad regular expression", [](Json& d) { d["service"]["task-regex-blocklist"] = {"("}; }, ""},
      {"no data", [](Json& d) { d["bluetooth"]["adv"].erase("data"); },
       "In json object [adv->bluetooth]: Missing mandatory key(s) [data]"},
  };
  for (auto const& row : rows) {
    // Labels any failure inside this loop with the row's description.
    SCOPED_TRACE(row.what);
    Json document = Minimal();
    row.edit(document);
    std::string const error = ErrorFor(document);
    // For the rows whose exact message is not pinned, such as a bad expression or a boolean given
    // as 1, the test only checks that loading fails.
    if (row.error.empty()) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, row.error);
    }
  }
}

// The credentials path must exist, must not be a directory and must be executable. Each case has
// its own message ending.
TEST_F(ConfigTest, credentials_program_must_be_an_executable_file) {
  struct {
    char const* what;
    std::function<std::string()> make;
    char const* ending;
  } const rows[] = {
      {"directory", [&] { return dir_; }, "is not file"},
      {"missing", [&] { return dir_ + "/missing"; }, "is not file"},
      {"mode 0644", [&] { chmod(exe_.c_str(), 0644); return exe_; }, "is not executable"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    Json document = Minimal();
    // This is called before building the document, because the 0644 row changes the file's mode as
    // a side effect.
    std::string const path = row.make();
    document["service"]["client-credentials-exe"] = path;
    EXPECT_EQ(ErrorFor(document), "In json object [service]: Path \"" + path + "\" " + row.ending);
  }
  // Restores the mode, so that Minimal() loads again. An empty string from ErrorOf means nothing
  // threw.
  chmod(exe_.c_str(), 0700);
  EXPECT_EQ(ErrorOf([&] { Config config(Write(Minimal().dump())); }), "");
}

TEST_F(ConfigTest, file_level_errors_and_the_instance) {
  // The empty path is rejected before the file prefix is added, so the message stands alone.
  EXPECT_EQ(ErrorOf([] { Config config(""); }), "Failed to load config: Missing path to config file");
  std::string const missing = dir_ + "/none.json";
  EXPECT_EQ(ErrorOf([&] { Config config(missing); }),
            "Failed to parse config file [" + missing + "]: Failed to open file [" + missing + "]");
  // JSON allows no comments, so parsing fails. Only the fact of failure is checked.
  EXPECT_FALSE(ErrorOf([&] { Config config(Write("{ // no comments\n}")); }).empty());
  // The instance is a process-wide static. It is cleared before and after the test, so other tests
  // neither affect it nor see it.
  Config::SetInstance(nullptr);
  EXPECT_EQ(ErrorOf([] { Config::GetInstance(); }), "Config instance not set. Call SetInstance() first.");
  auto config = std::make_shared<Config>(Write(Minimal().dump()));
  Config::SetInstance(config);
  EXPECT_EQ(Config::GetInstance(), config);
  Config::SetInstance(nullptr);
}

}  // namespace
