// Driver create/destroy against the simulated host stack, and the argument
// checks of the live device slots.
#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

using LifecycleTest = DriverTest;

TEST_F(LifecycleTest, CreateOpensStackReportsRunningAndLogsAddress)
{
    bluetopia_sim::Controller c;
    c.public_address = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
    sim().SetController(c);
    // The thread count before create lets the end of the test confirm that destroy left no thread
    // behind.
    size_t threads_before = ThreadCount();

    CreateOk();
    EXPECT_EQ(ble_->user_ctx, this);
    EXPECT_EQ(Status(), QORV_BLE_STATUS_RUNNING);
    auto st = cap().Status();
    // Exactly one status report, RUNNING, delivered on the thread that called create.
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].status, QORV_BLE_STATUS_RUNNING);
    EXPECT_EQ(st[0].ble, ble_);
    EXPECT_EQ(st[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(cap().Has("bluetopia: [BTPIA] Initialised. Chip local address: 00:1B:DC:0A:0B:0C(1)"));
    // The reset thread may log after create returns, so the check waits when the line is not there
    // yet.
    EXPECT_TRUE(cap().Has("bluetopia: [BTPIA] Reset thread started") ||
                cap().WaitFor([](Capture& k) {
                    for (auto& l : k.log)
                        if (l.text.find("Reset thread started") != std::string::npos) return true;
                    return false;
                }));

    QorvBle_addr_t a{};
    EXPECT_EQ(bt_.ble_addr_get(ble_, &a), 0);
    EXPECT_EQ(a.type, QORV_BLE_ADDR_TYPE_PUBLIC);
    EXPECT_EQ(std::vector<uint8_t>(a.addr, a.addr + 6), std::vector<uint8_t>({0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C}));

    auto t = sim().LastTransport();
    ASSERT_TRUE(t);
    // The comm config reaches the stack as a UART transport: port 1, 115200 baud, protocol 4, and
    // no device name because none was configured.
    EXPECT_EQ(t->kind, uint32_t(BTS_TRANSPORT_UART));
    EXPECT_EQ(t->size, sizeof(BTS_Uart_Transport_t));
    EXPECT_EQ(t->port, 1u);
    EXPECT_EQ(t->baud_rate, 115200u);
    EXPECT_EQ(t->protocol, 4u); // h4ds
    EXPECT_FALSE(t->device_name);

    EXPECT_EQ(bt_.ble_destroy(ble_), 0);
    ble_ = nullptr;
    // Destroy takes everything down in order.
    int a1 = cap().Find("[BTPIA] Deinit requested");
    int a2 = cap().Find("[BTPIA] Reset thread exit");
    int a3 = cap().Find("[BTPIA] Reset thread joined");
    int a4 = cap().Find("[BTPIA] Stopped");
    int a5 = cap().Find("[BTPIA] Deinitialised");
    // Find gives -1 for a missing line, so a1 >= 0 together with the strict chain requires all
    // five lines, in exactly this order.
    EXPECT_TRUE(a1 >= 0 && a1 < a2 && a2 < a3 && a3 < a4 && a4 < a5) << a1 << a2 << a3 << a4 << a5;
    ASSERT_FALSE(sim().Stacks().empty());
    EXPECT_FALSE(sim().Stacks().back().open);
    EXPECT_EQ(ThreadCountSettled(threads_before), threads_before);
}

TEST_F(LifecycleTest, TransportDescriptionReachesStackExactly)
{
    struct Row {
        const char* cfg;
        uint32_t kind;
        std::function<void(const bluetopia_sim::Transport&)> check;
    };
    // Each row's JSON maps field by field onto the transport the stack receives: uartRtsCts
    // becomes protocol 1, garmin becomes driver type 1 and 3wire becomes protocol 8.
    std::vector<Row> rows{
        {R"({"driverCfg":{"commCfg":{"number":3,"baudRate":921600,"type":"uartRtsCts","delay":50,"name":"ttyS3","flags":["evenParity"]}}})",
         BTS_TRANSPORT_UART,
         [](const bluetopia_sim::Transport& t) {
             EXPECT_EQ(t.port, 3u);
             EXPECT_EQ(t.baud_rate, 921600u);
             EXPECT_EQ(t.protocol, 1u);
             EXPECT_EQ(t.init_delay, 50u);
             EXPECT_EQ(t.device_name.value_or(""), "ttyS3");
             EXPECT_EQ(t.flags, BTS_UART_FLAG_EVEN_PARITY);
         }},
        {R"({"driverCfg":{"usbCfg":{"type":"garmin","delay":7}}})", BTS_TRANSPORT_USB,
         [](const bluetopia_sim::Transport& t) {
             EXPECT_EQ(t.driver_type, 1u);
             EXPECT_EQ(t.init_delay, 7u);
             EXPECT_EQ(t.flags, 0u);
         }},
        {R"({"driverCfg":{"ttyCfg":{"hciName":"/dev/hci0","aclName":"/dev/acl0","flags":["splitTransport"]}}})",
         BTS_TRANSPORT_TTY,
         [](const bluetopia_sim::Transport& t) {
             EXPECT_EQ(t.hci_name.value_or(""), "/dev/hci0");
             EXPECT_EQ(t.acl_name.value_or(""), "/dev/acl0");
             EXPECT_FALSE(t.sco_name);
             EXPECT_EQ(t.flags, BTS_TTY_FLAG_SPLIT_TRANSPORT);
         }},
        // The serial transport wins over the others.
        {R"({"driverCfg":{"ttyCfg":{"hciName":"x"},"commCfg":{"number":2,"baudRate":9600,"type":"3wire"}}})",
         BTS_TRANSPORT_UART, [](const bluetopia_sim::Transport& t) { EXPECT_EQ(t.protocol, 8u); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cfg);
        QorvBle_s* ble = Create(r.cfg);
        ASSERT_NE(ble, nullptr);
        auto t = sim().LastTransport();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->kind, r.kind);
        r.check(*t);
        // Each row creates and destroys its own driver, so LastTransport always belongs to that
        // row.
        EXPECT_EQ(bt_.ble_destroy(ble), 0);
    }
}

TEST_F(LifecycleTest, HciLogFileIsOpenedAndClosedWithTheStack)
{
    // mkstemp makes a unique file; only its path is needed, so the descriptor is closed at once.
    char path[] = "/tmp/bluetopia-hcilog-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    CreateOk(std::string(R"({"driverCfg":{"usbCfg":{}},"hciLogPath":")") + path + "\"}");
    EXPECT_TRUE(cap().Has(std::string("[CFG] HCI log enabled. Path to file: ") + path));
    ASSERT_FALSE(sim().Stacks().empty());
    EXPECT_EQ(sim().Stacks().back().hci_log_path.value_or(""), path);
    EXPECT_EQ(bt_.ble_destroy(ble_), 0);
    ble_ = nullptr;
    // Destroy must switch logging off successfully before the file is removed.
    bool off = false;
    for (const auto& e : sim().Trace())
        if (e.op == "BTS_HCI_Log_Off" && e.result == 0) off = true;
    EXPECT_TRUE(off);
    unlink(path);
}

TEST_F(LifecycleTest, FailingHciLogFailsCreate)
{
    // A failed log start fails create, and the stack that was opened is closed again.
    sim().FailNext("BTS_HCI_Log_On", BTS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Create(R"({"driverCfg":{"usbCfg":{}},"hciLogPath":"/tmp/x"})"), nullptr);
    ASSERT_FALSE(sim().Stacks().empty());
    EXPECT_FALSE(sim().Stacks().back().open);
}

TEST_F(LifecycleTest, FailedControllerQueryFailsCreateAndClosesStack)
{
    // Each controller query failing once makes create fail, close the stack and leave the thread
    // count where it was.
    for (const char* op : {"BTS_HCI_Read_Local_Version", "BTS_HCI_LE_Read_Local_Supported_Features",
                           "BTS_GAP_LE_Query_Local_Address", "BTS_HCI_LE_Write_RF_Path_Compensation"}) {
        SCOPED_TRACE(op);
        sim().FailNext(op, BTS_ERROR_INVALID_PARAMETER);
        size_t threads = ThreadCount();
        EXPECT_EQ(Create(), nullptr);
        ASSERT_FALSE(sim().Stacks().empty());
        EXPECT_FALSE(sim().Stacks().back().open);
        EXPECT_EQ(ThreadCountSettled(threads), threads);
    }
    bluetopia_sim::Controller c;
    // A nonzero status in the version reply also fails create, and the status is logged.
    c.version_status = 1;
    sim().SetController(c);
    EXPECT_EQ(Create(), nullptr);
    EXPECT_TRUE(cap().Has("Bad status: 1"));
}

TEST_F(LifecycleTest, RfCompensationWrittenOnlyForCore50AndLater)
{
    struct Row {
        uint8_t version;
        const char* cfg;
        unsigned writes;
        int16_t tx, rx;
    };
    // Values are sent in tenths: 2.55 expects 25, -0.05 expects 0 and -12.5 expects -125, with rx
    // left at 0 when it is absent. HCI version 8 gets no write, while 9 and 11 get one each.
    const Row rows[] = {
        {9, R"({"driverCfg":{"usbCfg":{},"rfCompensation":{"txPath":2.55,"rxPath":-0.05}}})", 1, 25, 0},
        {11, R"({"driverCfg":{"usbCfg":{},"rfCompensation":{"txPath":-12.5}}})", 1, -125, 0},
        {8, R"({"driverCfg":{"usbCfg":{},"rfCompensation":{"txPath":3}}})", 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cfg);
        bluetopia_sim::Controller c;
        c.hci_version = r.version;
        sim().SetController(c);
        QorvBle_s* ble = Create(r.cfg);
        ASSERT_NE(ble, nullptr);
        auto s = sim().Stacks().back();
        EXPECT_EQ(s.rf_writes, r.writes);
        EXPECT_EQ(s.rf_tx, r.tx);
        EXPECT_EQ(s.rf_rx, r.rx);
        EXPECT_EQ(bt_.ble_destroy(ble), 0);
    }
}

TEST_F(LifecycleTest, ControllerDefaultsFollowFeaturesAndTheirFailureFailsStartAndResume)
{
    struct Row {
        uint8_t f0, f1; // LE feature bytes 0 and 1
        uint32_t phys;
        uint16_t octets, time;
    };
    // Coded PHY gives default PHY value 5 in both directions, and data length extension gives 251
    // octets and time 17040. Without the feature, its setting stays 0.
    const Row rows[] = {
        {0x00, 0x00, 0, 0, 0},
        {0x00, 0x08, 5, 0, 0},         // coded PHY
        {0x20, 0x00, 0, 251, 17040},   // data length extension
        {0x20, 0x19, 5, 251, 17040},   // both, with 2M and extended advertising
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.f0) << "/" << int(r.f1));
        bluetopia_sim::Controller c;
        c.le_features[0] = r.f0;
        c.le_features[1] = r.f1;
        sim().SetController(c);
        QorvBle_s* ble = Create();
        ASSERT_NE(ble, nullptr);
        auto s = sim().Stacks().back();
        EXPECT_EQ(s.default_tx_phys, r.phys);
        EXPECT_EQ(s.default_rx_phys, r.phys);
        EXPECT_EQ(s.default_tx_octets, r.octets);
        EXPECT_EQ(s.default_tx_time, r.time);
        EXPECT_EQ(bt_.ble_destroy(ble), 0);
    }
    // A refused default setting fails create and closes the stack.
    for (const char* op : {"BTS_GAP_LE_Set_Default_PHY", "BTS_GAP_LE_Set_Default_Data_Length"}) {
        SCOPED_TRACE(op);
        sim().FailNext(op, BTS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(Create(), nullptr);
        ASSERT_FALSE(sim().Stacks().empty());
        EXPECT_FALSE(sim().Stacks().back().open);
    }
    // A restart applies them again on the new stack; a refusal fails that resume.
    QorvBle_s* ble = Create();
    ASSERT_NE(ble, nullptr);
    // The controller from the last row is still set, so the new stack gets PHY 5. The data length
    // call then fails, which leaves octets at 0 and fails the resume.
    size_t stacks = sim().Stacks().size();
    sim().FailNext("BTS_GAP_LE_Set_Default_Data_Length", BTS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bt_.ble_reset(ble), 0);
    ASSERT_TRUE(WaitLog("] Bluetopia reboot failed with ret: 1"));
    EXPECT_EQ(sim().Stacks().size(), stacks + 1);
    EXPECT_EQ(sim().Stacks().back().default_tx_octets, 0u);
    EXPECT_EQ(sim().Stacks().back().default_tx_phys, 5u);
    EXPECT_EQ(bt_.ble_destroy(ble), 0);
}

TEST_F(LifecycleTest, DeviceSlotsCheckArgumentsInOrder)
{
    CreateOk();
    QorvBle_addr_t a;
    QorvBle_status_e s;
    // A null device gives 3 before any other argument is looked at. A null out pointer on a live
    // device gives 4 for ble_addr_get and 5 for ble_status_get.
    EXPECT_EQ(bt_.ble_create(nullptr), nullptr);
    EXPECT_EQ(bt_.ble_destroy(nullptr), 3);
    EXPECT_EQ(bt_.ble_reset(nullptr), 3);
    EXPECT_EQ(bt_.ble_addr_get(nullptr, nullptr), 3);
    EXPECT_EQ(bt_.ble_addr_get(ble_, nullptr), 4);
    EXPECT_EQ(bt_.ble_status_get(nullptr, nullptr), 3);
    EXPECT_EQ(bt_.ble_status_get(ble_, nullptr), 5);
    alignas(16) static unsigned char junk[256] = {};
    // A device struct built around zeroed memory is not one the driver created, so the slots
    // answer 2.
    QorvBle_s bogus{junk, nullptr};
    EXPECT_EQ(bt_.ble_addr_get(&bogus, &a), 2);
    EXPECT_EQ(bt_.ble_status_get(&bogus, &s), 2);
    EXPECT_EQ(bt_.ble_reset(&bogus), 2);
    EXPECT_EQ(bt_.ble_destroy(&bogus), 2);
    // scn_start checks its config pointer (4) before the device (2).
    EXPECT_EQ(bt_.scn_start(&bogus, nullptr), 4);
    QorvBleScn_cfg_t cfg{ResultCb, 1, 1};
    EXPECT_EQ(bt_.scn_start(&bogus, &cfg), 2);
    EXPECT_EQ(bt_.scn_stop(&bogus), 2);
}

TEST_F(LifecycleTest, TableHasCapabilityBlockAndLiveSlots)
{
    QorvBt_t bt = BluetopiaBt_get();
    EXPECT_EQ(bt.caps.dev.addr_types, 3u);
    EXPECT_EQ(bt.caps.adv.max_tx_power, 20);
    EXPECT_EQ(bt.caps.scn.phys, 3u);
    EXPECT_EQ(bt.caps.scn.passive, 1);
    EXPECT_EQ(bt.caps.conn.phys, 7u);
    EXPECT_EQ(bt.caps.conn.max_mtu, 517);
    EXPECT_EQ(bt.caps.conn.peri_phy_change, 0);
    EXPECT_EQ(bt.caps.gatts.max_char_len, 512u);
    EXPECT_EQ(bt.caps.gattc.desc_write_offset, 1);
    for (unsigned slot = 0; slot < QORV_BT_SLOT_COUNT; ++slot) {
        // Every slot but the two latency slots, which this driver leaves empty.
        bool live = slot != 22 && slot != 23;
        EXPECT_EQ(QorvBt_slot_filled(&bt, slot), live ? 1 : 0) << slot;
    }
    // An index equal to the slot count is out of range and reads as unfilled.
    EXPECT_EQ(QorvBt_slot_filled(&bt, QORV_BT_SLOT_COUNT), 0);
}

} // namespace
} // namespace bluetopia_test
