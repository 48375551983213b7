// Reset semantics of the driver: one reset per burst of requests, retries
// after a failed resume, destroy during a reset, and a killed stack.
#include <future>

#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

class ResetTest : public DriverTest {
protected:
    unsigned StackId() { return sim().Stacks().back().stack_id; }
};

TEST_F(ResetTest, TwoRequestsGiveOneReset)
{
    CreateOk();
    // Holding the stack lock keeps the reset thread from finishing between the requests.
    ASSERT_EQ(BTS_Lock(StackId()), 0);
    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    BTS_Unlock(StackId());
    ASSERT_TRUE(WaitStatusCount(3));
    ASSERT_TRUE(WaitLog("[BTPIA] Reset complete"));
    EXPECT_EQ(cap().Count("bluetopia: [BTPIA] Reset requested"), 1u);
    EXPECT_EQ(cap().Count("bluetopia: [BTPIA] Reset request ignored already in progress"), 1u);
    EXPECT_EQ(cap().Count("[BTPIA] Reseting"), 1u);
    EXPECT_EQ(sim().InitializeCount(), 2u);
    auto st = cap().Status();
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[1].status, QORV_BLE_STATUS_NOT_RUNNING);
    EXPECT_EQ(st[2].status, QORV_BLE_STATUS_RUNNING);
    EXPECT_EQ(st[1].thread, st[2].thread);
    EXPECT_NE(st[1].thread, std::this_thread::get_id());
    // A later request starts a new reset.
    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(WaitStatusCount(5));
    EXPECT_EQ(sim().InitializeCount(), 3u);
}

TEST_F(ResetTest, FailedResumeRetriesAfterThirtySecondsIgnoringRequests)
{
    CreateOk();
    sim().FailNext("BTS_Initialize", BTS_ERROR_INVALID_PARAMETER, 1);
    uint64_t t0 = sim().NowMs();
    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(WaitLog("] Bluetopia reboot failed with ret: 1, next reboot attempt after 30s"));
    EXPECT_EQ(Status(), QORV_BLE_STATUS_NOT_RUNNING);
    EXPECT_EQ(sim().InitializeCount(), 2u);
    // The driver's 300 ms sleep ran on the simulated clock.
    EXPECT_GE(sim().NowMs() - t0, 300u);

    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    EXPECT_TRUE(cap().Has("[BTPIA] Reset request ignored already in progress"));
    sim().Advance(29000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim().InitializeCount(), 2u);
    EXPECT_EQ(Status(), QORV_BLE_STATUS_NOT_RUNNING);

    sim().Advance(1500);
    ASSERT_TRUE(WaitLog("[BTPIA] Reset complete"));
    EXPECT_EQ(sim().InitializeCount(), 3u);
    EXPECT_EQ(Status(), QORV_BLE_STATUS_RUNNING);
    // The retry found the modules stopped already and did not stop them again.
    EXPECT_EQ(cap().Count("[BTPIA] Stopped"), 1u);
    auto st = cap().Status();
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[2].status, QORV_BLE_STATUS_RUNNING);
    // Requests are served again.
    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(WaitStatusCount(5));
}

TEST_F(ResetTest, DestroyDuringResetWaitsForIt)
{
    CreateOk();
    size_t threads = ThreadCount();
    ASSERT_EQ(BTS_Lock(StackId()), 0);
    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(WaitLog("[BTPIA] Reseting"));
    QorvBle_s* ble = ble_;
    ble_ = nullptr;
    auto done = std::async(std::launch::async, [this, ble] { return bt_.ble_destroy(ble); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    BTS_Unlock(StackId());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    int complete = cap().Find("[BTPIA] Reset complete");
    int exit = cap().Find("[BTPIA] Reset thread exit");
    int deinit = cap().Find("[BTPIA] Deinitialised");
    EXPECT_TRUE(complete >= 0 && complete < exit && exit < deinit);
    for (const auto& s : sim().Stacks()) EXPECT_FALSE(s.open);
    EXPECT_LE(ThreadCountSettled(threads), threads);
}

TEST_F(ResetTest, KilledStackIsNoticedAndReopened)
{
    CreateOk();
    QorvBleScn_cfg_t cfg{ResultCb, QORV_BLE_SCN_PHY_MASK_1M, 1};
    ASSERT_EQ(bt_.scn_start(ble_, &cfg), 0);
    sim().Kill();
    // The next call meets the dead identifier: a critical error and a reset.
    EXPECT_EQ(bt_.scn_stop(ble_), 1);
    ASSERT_TRUE(WaitStatusCount(3));
    ASSERT_TRUE(WaitLog("[BTPIA] Reset complete"));
    EXPECT_TRUE(cap().Has("Stack critical error [BTPS_ERROR_INVALID_BLUETOOTH_STACK_ID--2]"));
    EXPECT_EQ(sim().Stacks().size(), 2u);
    EXPECT_TRUE(sim().Stacks().back().open);
    // The scan did not come back by itself.
    EXPECT_FALSE(sim().Stacks().back().scan.enabled);
    EXPECT_EQ(bt_.scn_stop(ble_), 7);
    EXPECT_EQ(bt_.scn_start(ble_, &cfg), 0);
}

TEST_F(ResetTest, ErrorWhileResettingIsIgnored)
{
    CreateOk();
    // The resume's open fails with a critical error while the driver is not ready.
    sim().FailNext("BTS_Initialize", BTS_ERROR_HCI_DRIVER_ERROR, 1);
    EXPECT_EQ(bt_.ble_reset(ble_), 0);
    ASSERT_TRUE(WaitLog("Bluetopia reboot failed"));
    EXPECT_TRUE(cap().Has(
        "[BTPIA] Reset requested from error: [BLUETOPIA_ERROR_STACK_CRITICAL_ERROR-0], ignored, not ready"));
}

} // namespace
} // namespace bluetopia_test
