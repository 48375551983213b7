// A bounded, deterministic fuzz run of the configuration parser: mutated
// configurations never crash it (the sanitizer build checks every access),
// and every refusal names its reason.
#include <random>

#include "bt_drivers/bluetopia/bluetopia_config.h"
#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

TEST(ConfigFuzz, MutatedConfigurationsAreParsedOrRefusedWithAReason)
{
    // One seed per transport section (commCfg, usbCfg, ttyCfg) with most optional sections filled.
    const std::vector<std::string> seeds{
        R"({"driverCfg":{"commCfg":{"number":1,"baudRate":115200,"type":"h4ds","name":"x","flags":["evenParity"]},"rfCompensation":{"txPath":1.5,"rxPath":-2}},"recoveryCfg":{"cmd":"true"},"hciLogPath":"/tmp/x"})",
        R"({"driverCfg":{"usbCfg":{"type":"garmin","delay":3},"gattCfg":{"maxQueuedPackets":9,"serverCfg":{"maxPreparedWrites":5,"genericAccessServiceCfg":{"deviceName":"gw","appearance":12}}}}})",
        R"({"driverCfg":{"ttyCfg":{"hciName":"/dev/a","aclName":"b","scoName":"c","flags":["splitTransport"]}}})",
    };
    // Characters the edits insert or substitute: JSON punctuation, digits, number signs, a few
    // letters and whitespace.
    const std::string alphabet = "{}[]\",:\\ 0123456789-.eE+abcxyzNULL\t\n";
    // A fixed seed gives the same 20000 inputs on every run, so a failing input recurs and is
    // printed.
    std::mt19937 rng(20261214);
    auto& cap = Capture::Get();
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[rng() % seeds.size()];
        // One to four edits each: replace a character, erase up to eight, insert one, or cut the
        // string at pos; editing stops if the string becomes empty.
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits && !s.empty(); ++e) {
            size_t pos = rng() % s.size();
            switch (rng() % 4) {
            case 0: s[pos] = alphabet[rng() % alphabet.size()]; break;
            case 1: s.erase(pos, 1 + rng() % 8); break;
            case 2: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
            case 3: s.resize(pos); break;
            }
        }
        // Cleared so that only this parse's log lines count as its reason.
        cap.Clear();
        BluetopiaCfg* cfg = BluetopiaCfg_parse(s.c_str(), LogCb);
        if (cfg) {
            EXPECT_EQ(BluetopiaCfg_destroy(cfg), 0);
        } else {
            bool reason = false;
            // A refusal must log at least one level-1 line; the mutated string is printed when
            // none was logged.
            for (const auto& l : cap.Log()) reason |= l.level == 1;
            ASSERT_TRUE(reason) << s;
        }
    }
}

} // namespace
} // namespace bluetopia_test
