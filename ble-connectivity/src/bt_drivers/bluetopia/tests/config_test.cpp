// Driver configuration: defaults, ranges and the exact error lines.
#include "bt_drivers/bluetopia/bluetopia_config.h"
#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

using ConfigTest = DriverTest;

// The text after the source location of a fault line.
bool HasFault(Capture& c, int level, const std::string& text)
{
    // Only lines at the given level whose text starts with the config source prefix count; the
    // text after the first "] ", which closes the source location, must match exactly.
    for (const auto& l : c.Log()) {
        if (l.level != level || l.text.rfind("bluetopia: [bt_drivers/bluetopia/bluetopia_config.cpp-", 0) != 0)
            continue;
        auto pos = l.text.find("] ");
        if (pos != std::string::npos && l.text.substr(pos + 2) == text) return true;
    }
    return false;
}

// Appends `inner` after an empty usbCfg, so `inner` must start with a comma; Driver("") is the
// smallest accepted configuration.
std::string Driver(const std::string& inner)
{
    return R"({"driverCfg":{"usbCfg":{})" + inner + "}}";
}

TEST_F(ConfigTest, RefusedConfigurationsNameTheirFault)
{
    // One character over the 248 that the parser accepts for deviceName.
    const std::string name249(249, 'n');
    struct Row {
        std::string json;
        std::string error;
    };
    // The required commCfg fields are checked in the order number, baudRate, type, so each row
    // leaves out only one of them.
    const std::vector<Row> rows{
        {"{}", R"(Mandatory field "driverCfg" not found)"},
        {R"({"driverCfg":{}})", R"(One of mandatory fields "commCfg" "usbCfg" "ttyCfg" not found)"},
        {R"({"driverCfg":{"commCfg":{"baudRate":1,"type":"uart"}}})", R"(Mandatory field "number" not found)"},
        {R"({"driverCfg":{"commCfg":{"number":1,"type":"uart"}}})", R"(Mandatory field "baudRate" not found)"},
        {R"({"driverCfg":{"commCfg":{"number":1,"baudRate":1}}})", R"(Mandatory field "type" not found)"},
        {R"({"driverCfg":{"commCfg":{"number":1,"baudRate":1,"type":"h5"}}})",
         R"(Mandatory field "type" value not recognised: h5)"},
        {R"({"driverCfg":{"commCfg":{"number":-1,"baudRate":1,"type":"uart"}}})", R"(Field "number" invalid value: -1)"},
        {R"({"driverCfg":{"ttyCfg":{"aclName":"a"}}})", R"(Mandatory field "hciName" not found)"},
        {Driver(R"(,"rfCompensation":{"txPath":128.5})"), R"(Field "txPath" value out of range: 128.5 > 128)"},
        {Driver(R"(,"rfCompensation":{"rxPath":-129})"), R"(Field "rxPath" value out of range: -129 < -128)"},
        {Driver(R"(,"rfCompensation":{"txPath":"abc"})"), R"(Field "txPath" invalid value: abc)"},
        {Driver(R"(,"gattCfg":{"maxQueuedPackets":0})"), R"(Field "maxQueuedPackets" value out of range: 0 < 1)"},
        {Driver(R"(,"gattCfg":{"maxQueuedPackets":65536})"),
         R"(Field "maxQueuedPackets" value out of range: 65536 > 65535)"},
        {Driver(R"(,"gattCfg":{"maxQueuedPackets":"x"})"), R"(Field "maxQueuedPackets" invalid value: x)"},
        {Driver(R"(,"gattCfg":{"serverCfg":{"maxPreparedWrites":0}})"),
         R"(Field "maxPreparedWrites" value out of range: 0 < 1)"},
        {Driver(R"(,"gattCfg":{"serverCfg":{"genericAccessServiceCfg":{"deviceName":")" + name249 +
                R"(","appearance":1}}})"),
         R"(Field "deviceName" value too long: 249 > 248)"},
        {Driver(R"(,"gattCfg":{"serverCfg":{"genericAccessServiceCfg":{"deviceName":"gw"}}})"),
         R"(Mandatory field "appearance" not found)"},
        {Driver(R"(,"gattCfg":{"serverCfg":{"genericAccessServiceCfg":{"appearance":1}}})"),
         R"(Mandatory field "deviceName" not found)"},
        {Driver(R"(,"gattCfg":{"serverCfg":{"genericAccessServiceCfg":{"deviceName":"gw","appearance":"abc"}}})"),
         R"(Field "appearance" invalid value: abc)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json.substr(0, 120));
        cap().Clear();
        // Every row must be refused before anything is opened.
        EXPECT_EQ(Create(r.json), nullptr);
        EXPECT_TRUE(HasFault(cap(), 1, r.error)) << (cap().Log().empty() ? "" : cap().Log().back().text);
        // Nothing was opened for a configuration that does not parse.
        EXPECT_EQ(sim().InitializeCount(), 0u);
    }
    cap().Clear();
    // No JSON string at all: ble_create refuses it with its own line.
    QorvBle_cfg_t c{LogCb, StatusCb, nullptr, nullptr, nullptr};
    EXPECT_EQ(bt_.ble_create(&c), nullptr);
    EXPECT_TRUE(HasFault(cap(), 1, "Input json string: NULL"));
}

TEST_F(ConfigTest, ParsedValuesAndDefaults)
{
    // The longest device name the parser accepts.
    const std::string name248(248, 'n');
    struct Row {
        std::string json;
        double tx, rx;
        uint32_t queued, prepared;
        const char* gas_name; // null: no generic access service
        uint16_t appearance;
        const char* recovery;
        const char* hci_log;
    };
    // Defaults: no RF compensation, maxQueuedPackets 0, maxPreparedWrites 64 without serverCfg, no
    // generic access service, no recovery command or HCI log path; the last row shows unknown
    // keys, even with a "}" inside a string, are skipped.
    const std::vector<Row> rows{
        {Driver(""), 0, 0, 0, 64, nullptr, 0, nullptr, nullptr},
        {Driver(R"(,"rfCompensation":{"txPath":128,"rxPath":-128})"), 128, -128, 0, 64, nullptr, 0, nullptr, nullptr},
        {Driver(R"(,"gattCfg":{"maxQueuedPackets":65535})"), 0, 0, 65535, 64, nullptr, 0, nullptr, nullptr},
        // A server section without a count means no prepared writes at all.
        {Driver(R"(,"gattCfg":{"serverCfg":{}})"), 0, 0, 0, 0, nullptr, 0, nullptr, nullptr},
        {Driver(R"(,"gattCfg":{"serverCfg":{"maxPreparedWrites":5,"genericAccessServiceCfg":{"deviceName":")" +
                name248 + R"(","appearance":1344}}})"),
         0, 0, 0, 5, name248.c_str(), 1344, nullptr, nullptr},
        {R"({"driverCfg":{"usbCfg":{}},"recoveryCfg":{"cmd":"hciattach -r"},"hciLogPath":"/tmp/h.log","extra":[1,{"x":"}"}]})",
         0, 0, 0, 64, nullptr, 0, "hciattach -r", "/tmp/h.log"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json.substr(0, 120));
        BluetopiaCfg* cfg = BluetopiaCfg_parse(r.json.c_str(), LogCb);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->tx_path, r.tx);
        EXPECT_EQ(cfg->rx_path, r.rx);
        EXPECT_EQ(cfg->max_queued_packets, r.queued);
        EXPECT_EQ(cfg->max_prepared_writes, r.prepared);
        if (r.gas_name) {
            ASSERT_NE(cfg->gas, nullptr);
            EXPECT_STREQ(cfg->gas->device_name, r.gas_name);
            EXPECT_EQ(cfg->gas->appearance, r.appearance);
        } else {
            EXPECT_EQ(cfg->gas, nullptr);
        }
        // An absent optional string and an expected null both compare as "".
        EXPECT_STREQ(cfg->recovery_cmd ? cfg->recovery_cmd : "", r.recovery ? r.recovery : "");
        EXPECT_STREQ(cfg->hci_log_path ? cfg->hci_log_path : "", r.hci_log ? r.hci_log : "");
        EXPECT_EQ(BluetopiaCfg_destroy(cfg), 0);
    }
}

TEST_F(ConfigTest, LogsEachStepOfParsing)
{
    CreateOk(R"({"driverCfg":{"commCfg":{"number":2,"baudRate":115200,"type":"hcill","delay":3}}})");
    EXPECT_TRUE(cap().Has("bluetopia: [CFG] Driver type: comm, number: 2, br: 115200, type: 6, delay: 3, name: NULL, flags: 0"));
    EXPECT_TRUE(cap().Has(R"(bluetopia: [CFG] optional field "rfCompensation" not found)"));
    EXPECT_TRUE(cap().Has("bluetopia: [CFG] RF compensation tx path: 0.0, rx path: 0.0"));
    EXPECT_TRUE(cap().Has(R"(bluetopia: [CFG] optional field "gattCfg" not found)"));
    EXPECT_TRUE(cap().Has("bluetopia: [CFG] Recovery command: NULL"));
    cap().Clear();
    // An unknown USB type is not fatal: a level-2 warning and driver type 0.
    BluetopiaCfg* cfg = BluetopiaCfg_parse(R"({"driverCfg":{"usbCfg":{"type":"foo"}}})", LogCb);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->transport.u.usb.driver_type, 0u);
    // The warning spells "recognized" while the fatal commCfg line spells "recognised"; each test
    // matches its own text exactly.
    EXPECT_TRUE(HasFault(cap(), 2, R"(Field "type" value not recognized: foo)"));
    EXPECT_TRUE(cap().Has("bluetopia: [CFG] Driver type: usb, type: 0, delay: 0, flags: 0"));
    BluetopiaCfg_destroy(cfg);
    cap().Clear();
    cfg = BluetopiaCfg_parse(R"({"driverCfg":{"ttyCfg":{"hciName":"/dev/ttyS1"}}})", LogCb);
    ASSERT_NE(cfg, nullptr);
    EXPECT_TRUE(cap().Has("bluetopia: [CFG] Driver type: tty, hciName: /dev/ttyS1, aclName: NULL, scoName: NULL, delay: 0, flags: 0"));
    BluetopiaCfg_destroy(cfg);
}

TEST_F(ConfigTest, LookupFindsOnlyOutermostKeys)
{
    const std::string obj = R"({ "a" : {"b":"x"}, "b" : "y\"z", "c":12 , "d":"" })";
    const char* v;
    size_t n;
    // The value comes back as a span of the input: a string without its quotes but with escapes
    // kept, an object with its braces, a number as text; only outermost keys match, so "b" finds
    // "y\"z" and not the nested one.
    ASSERT_TRUE(BluetopiaCfg_lookup(obj.data(), obj.size(), "b", &v, &n));
    EXPECT_EQ(std::string(v, n), R"(y\"z)");
    ASSERT_TRUE(BluetopiaCfg_lookup(obj.data(), obj.size(), "a", &v, &n));
    EXPECT_EQ(std::string(v, n), R"({"b":"x"})");
    ASSERT_TRUE(BluetopiaCfg_lookup(obj.data(), obj.size(), "c", &v, &n));
    EXPECT_EQ(std::string(v, n), "12");
    EXPECT_FALSE(BluetopiaCfg_lookup(obj.data(), obj.size(), "d", &v, &n)); // empty counts as absent
    EXPECT_FALSE(BluetopiaCfg_lookup(obj.data(), obj.size(), "x", &v, &n));
    const std::string broken = R"({"a":"unterminated})";
    // An unterminated string gives no value.
    EXPECT_FALSE(BluetopiaCfg_lookup(broken.data(), broken.size(), "a", &v, &n));
}

} // namespace
} // namespace bluetopia_test
