// The error policy: names, counting, the 30 s window, white lists, and the
// resets it asks for.
#include "bt_drivers/bluetopia/bluetopia_error.h"
#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

struct Resets {
    std::vector<int> reasons;
};

// Reset callback handed to BluetopiaError_init; ctx is always the Resets given with it, so each
// requested reset appends its reason there in call order.
void OnReset(BluetopiaError*, int reason, void* ctx)
{
    static_cast<Resets*>(ctx)->reasons.push_back(reason);
}

class ErrorModuleTest : public DriverTest {
protected:
    // ASSERT makes SetUp stop on a failed init, so every test body runs with a live err_ wired to
    // OnReset and the fixture's log callback.
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_EQ(BluetopiaError_init(&err_, OnReset, &resets_, LogCb), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(BluetopiaError_deinit(err_), 0);
        DriverTest::TearDown();
    }
    int Check(int code) { return BluetopiaError_check(code, "caller", 42, err_); }

    BluetopiaError* err_ = nullptr;
    Resets resets_;
};

// For each row, the log, the reset list and the counter are cleared first, so the row sees exactly
// one level-1 log line. A critical code requests one reset with reason STACK_CRITICAL_ERROR and
// leaves the counter at 0. An ordinary code logs "counter: 0" and leaves the counter at 1. Codes
// without a name, such as -9, -543 and -600, are printed as "unknown".
TEST_F(ErrorModuleTest, EachResultIsNamedAndCountedOrCritical)
{
    struct Row {
        int code;
        const char* name;
        bool critical;
    };
    // Every critical code of the policy, and ordinary ones around them.
    const Row rows[] = {
        {-1, "BTPS_ERROR_INVALID_PARAMETER", false},
        {-2, "BTPS_ERROR_INVALID_BLUETOOTH_STACK_ID", true},
        {-3, "BTPS_ERROR_STACK_INITIALIZATION_ERROR", true},
        {-4, "BTPS_ERROR_HCI_INITIALIZATION_ERROR", true},
        {-5, "BTPS_ERROR_GAP_INITIALIZATION_ERROR", true},
        {-7, "BTPS_ERROR_L2CAP_INITIALIZATION_ERROR", true},
        {-13, "BTPS_ERROR_DEBUG_CALLBACK_ALREADY_INSTALLED", true},
        {-14, "BTPS_ERROR_HCI_DRIVER_ERROR", true},
        {-15, "BTPS_ERROR_DEVICE_RESET_ERROR", true},
        {-16, "BTPS_ERROR_HCI_RESPONSE_ERROR", false},
        {-17, "BTPS_ERROR_HCI_TIMEOUT_ERROR", false},
        {-18, "BTPS_ERROR_UNSUPPORTED_HCI_VERSION", true},
        {-20, "BTPS_ERROR_UNKNOWN_HCI_BUFFER_SIZE", true},
        {-21, "BTPS_ERROR_UNABLE_TO_REGISTER_EVENT_CALLBACK", false},
        {-26, "BTPS_ERROR_L2CAP_NOT_INITIALIZED", true},
        {-56, "BTPS_ERROR_GAP_NOT_INITIALIZED", true},
        {-57, "BTPS_ERROR_DEVICE_HCI_ERROR", true},
        {-64, "BTPS_ERROR_INTERNAL_ERROR", true},
        {-65, "BTPS_ERROR_INSUFFICIENT_BUFFER_SPACE", false},
        {-101, "BTPS_ERROR_VS_HCI_ERROR", true},
        {-103, "BTPS_ERROR_FEATURE_NOT_AVAILABLE", true},
        {-104, "BTPS_ERROR_LOCAL_CONTROLLER_DOES_NOT_SUPPORT_LE", true},
        {-105, "BTPS_ERROR_SCAN_ACTIVE", false},
        {-107, "BTPS_ERROR_INVALID_DEVICE_ROLE_MODE", true},
        {-108, "BTPS_ERROR_DEVICE_IS_SLAVE", true},
        {-110, "BTPS_ERROR_READ_REMOTE_FEATURES_OUTSTANDING", true},
        {-111, "BTPS_ERROR_CREATE_CONNECTION_OUTSTANDING", true},
        {-112, "BTPS_ERROR_INVALID_CONNECTION_PARAMETERS", false},
        {-120, "BTPS_ERROR_FEATURE_NOT_CURRENTLY_ACTIVE", true},
        {-121, "BTPS_ERROR_CONNECTION_UPDATE_PROCEDURE_OUTSTANDING", true},
        {-122, "BTPS_ERROR_RESOLVING_LIST_IN_USE", true},
        {-123, "BTPS_ERROR_SECURE_CONNECTIONS_NOT_SUPPORTED", true},
        {-124, "BTPS_ERROR_LE_SC_KEY_GENERATION_IN_PROGRESS", false},
        {-1000, "BTGATT_ERROR_INVALID_PARAMETER", false},
        {-1001, "BTGATT_ERROR_NOT_INITIALIZED", true},
        {-1002, "BTGATT_ERROR_CONTEXT_ALREADY_EXISTS", true},
        {-1004, "BTGATT_ERROR_INVALID_BLUETOOTH_STACK_ID", true},
        {-1005, "BTGATT_ERROR_INSUFFICIENT_RESOURCES", false},
        {-1014, "BTGATT_ERROR_INVALID_OPERATION_REMOTE_DATABASE_OUT_OF_SYNC", false},
        {-500, "HCI_STATUS_CODE_SUCCESS", false},
        {-530, "HCI_STATUS_CODE_INVALID_LMP_PARAMETERS", false},
        {-543, "unknown", false}, // reserved 0x2B
        {-569, "HCI_STATUS_CODE_PACKET_TOO_LONG", false},
        {-600, "unknown", false},
        {-9, "unknown", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        cap().Clear();
        resets_.reasons.clear();
        // Without zeroing, three ordinary rows in a row would reach the counter threshold and add
        // a reset to a row that expects none.
        err_->counter.store(0);
        EXPECT_EQ(Check(r.code), r.code);
        // Code -1 gives "[BTPS_ERROR_INVALID_PARAMETER--1]": the name, a hyphen, then the number
        // with its own minus sign.
        std::string name = std::string("[") + r.name + "-" + std::to_string(r.code) + "]";
        auto log = cap().Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].level, 1);
        EXPECT_NE(log[0].text.find("bluetopia: [bt_drivers/bluetopia/bluetopia_error.cpp-"), std::string::npos);
        if (r.critical) {
            EXPECT_NE(log[0].text.find("] [caller-42] Stack critical error " + name), std::string::npos)
                << log[0].text;
            EXPECT_EQ(resets_.reasons, std::vector<int>{BLUETOPIA_ERROR_STACK_CRITICAL_ERROR});
            EXPECT_EQ(err_->counter.load(), 0u);
        } else {
            // The logged counter is the value before this error is added, since the counter reads
            // 1 right after.
            EXPECT_NE(log[0].text.find("] [caller-42] Stack error " + name + ", counter: 0"), std::string::npos)
                << log[0].text;
            EXPECT_TRUE(resets_.reasons.empty());
            EXPECT_EQ(err_->counter.load(), 1u);
        }
    }
    cap().Clear();
    // Zero and positive results come back unchanged and produce no log line at all.
    EXPECT_EQ(Check(0), 0);
    EXPECT_EQ(Check(7), 7);
    EXPECT_TRUE(cap().Log().empty());
}

// Errors at 0 s and 10 s bring the counter to 1, then 2. The third error at 20 s is still within
// the 30 s window: it logs "counter: 2", requests one COUNTER_DEPLETED reset and brings the
// counter back to 0.
TEST_F(ErrorModuleTest, ThirdErrorWithinWindowRequestsOneReset)
{
    Check(-1);
    sim().Advance(10000);
    Check(-1);
    sim().Advance(10000);
    EXPECT_TRUE(resets_.reasons.empty());
    // A success logs nothing and leaves the counter untouched.
    Check(0); // a success does not break the chain
    Check(-1);
    EXPECT_EQ(resets_.reasons, std::vector<int>{BLUETOPIA_ERROR_STACK_ERROR_COUNTER_DEPLETED});
    EXPECT_EQ(err_->counter.load(), 0u);
    EXPECT_TRUE(cap().Has("Stack error [BTPS_ERROR_INVALID_PARAMETER--1], counter: 2"));
}

// A 40 s gap is past the 30 s window, so the second error first clears the count, logging the
// timeout line, and then counts itself. The counter ends at 1 and no reset is requested.
TEST_F(ErrorModuleTest, GapOfMoreThanWindowClearsCounter)
{
    Check(-1);
    sim().Advance(40000);
    Check(-1);
    EXPECT_TRUE(cap().Has("Stack error counter cleared due timeout. Last ts: "));
    EXPECT_EQ(err_->counter.load(), 1u);
    EXPECT_TRUE(resets_.reasons.empty());
}

TEST_F(ErrorModuleTest, WhiteListedResultIsOnlyLoggedAtDebug)
{
    const int list[] = {-98, -112};
    // The 2 is the number of entries in list. -112 is in it, so it comes back unchanged, is logged
    // only at level 4 with the "[ERR]" tag, and is not counted.
    EXPECT_EQ(BluetopiaError_check_wl(-112, "caller", 7, err_, 2, list), -112);
    auto log = cap().Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 4);
    EXPECT_EQ(log[0].text,
              "bluetopia: [ERR] [caller-7] Stack error white listed [BTPS_ERROR_INVALID_CONNECTION_PARAMETERS--112]");
    EXPECT_EQ(err_->counter.load(), 0u);
    // -1 is not in the list, so it is counted like any Check.
    BluetopiaError_check_wl(-1, "caller", 7, err_, 2, list);
    EXPECT_EQ(err_->counter.load(), 1u);
}

// Check(-1) sets the counter to 1. Reporting handled reason 2 then requests a reset with that same
// reason and zeroes the counter. reason_name falls back to "unexpected" for a reason it has no
// name for, such as 4.
TEST_F(ErrorModuleTest, HandledErrorRequestsResetWithItsReason)
{
    Check(-1);
    EXPECT_EQ(BluetopiaError_report(2, "caller", 9, err_), 2);
    EXPECT_TRUE(cap().Has("] [caller-9] Handled error [BLUETOPIA_ERROR_STACK_CB_WAIT_TIMEOUT-2]"));
    EXPECT_EQ(resets_.reasons, std::vector<int>{2});
    EXPECT_EQ(err_->counter.load(), 0u);
    EXPECT_STREQ(BluetopiaError_reason_name(3), "BLUETOPIA_ERROR_INTERNAL_OPERATION_FAILED");
    EXPECT_STREQ(BluetopiaError_reason_name(4), "unexpected");
}

TEST_F(ErrorModuleTest, ConcurrentErrorsStillRequestResets)
{
    // Each thread's errors land in one window; every third asks for a reset.
    std::atomic<int> resets{0};
    BluetopiaError* err = nullptr;
    // A separate module with no log callback; its reset callback only counts calls atomically,
    // since resets come from four threads.
    ASSERT_EQ(BluetopiaError_init(
                  &err, [](BluetopiaError*, int, void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
                  &resets, nullptr),
              0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([err] {
            for (int i = 0; i < 300; ++i) BluetopiaError_check(-1, "t", 1, err);
        });
    for (auto& t : threads) t.join();
    // Racing threads may each see the count reach three, so resets can come a
    // little early, but never fewer than every third error asks for.
    EXPECT_GE(resets.load() * 3 + int(err->counter.load()), 1200);
    // A reset zeroes the counter once it reaches three, so it is below three once all threads are
    // done.
    EXPECT_LT(err->counter.load(), 3u);
    BluetopiaError_deinit(err);
}

// Through the driver: an injected stack result on a scan start.
using ErrorPolicyTest = DriverTest;

TEST_F(ErrorPolicyTest, InjectedStackResultsResetOrCount)
{
    struct Row {
        int code;
        int times; // consecutive failing scan starts
        bool reset;
    };
    const Row rows[] = {
        {-1, 1, false},   // counted
        {-1, 2, false},   // counted twice
        {-1, 3, true},    // third in the window
        {-2, 1, true},    // critical
        {-57, 1, true},   // critical
        {-530, 2, false}, // HCI status range, counted
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + " x" + std::to_string(r.times));
        // The simulator is rebuilt with a manual clock for each row. No time passes between the
        // failing starts, so they all fall inside one window, as they would not in a real run.
        sim().Reset();
        sim().UseManualClock(true);
        cap().Clear();
        CreateOk();
        QorvBleScn_cfg_t cfg{ResultCb, QORV_BLE_SCN_PHY_MASK_1M, 1};
        // The next r.times scan starts return r.code from the stack.
        sim().FailNext("BTS_GAP_LE_Perform_Scan", r.code, r.times);
        // scn_start returns 1 for every injected failure, whether or not that failure triggers a
        // reset.
        for (int i = 0; i < r.times; ++i) EXPECT_EQ(bt_.scn_start(ble_, &cfg), 1);
        if (r.reset) {
            // Three status reports: the first from CreateOk, then NOT_RUNNING and RUNNING from the
            // reset. The reset's report comes from a thread other than the test's.
            ASSERT_TRUE(WaitStatusCount(3));
            ASSERT_TRUE(WaitLog("[BTPIA] Reset complete"));
            auto st = cap().Status();
            EXPECT_EQ(st[1].status, QORV_BLE_STATUS_NOT_RUNNING);
            EXPECT_EQ(st[2].status, QORV_BLE_STATUS_RUNNING);
            EXPECT_NE(st[1].thread, std::this_thread::get_id());
            // Each Find starts from the previous match, so the chain checks that the five lines
            // appear in this order. std::max keeps a missing line's -1 from becoming a huge size_t
            // start position.
            int a = cap().Find("[BTPIA] Reset requested from error: [");
            int b = cap().Find("[BTPIA] Reseting", size_t(std::max(a, 0)));
            int c = cap().Find("[BTPIA] Stopped", size_t(std::max(b, 0)));
            int d = cap().Find("[BTPIA] Resumed", size_t(std::max(c, 0)));
            int e = cap().Find("[BTPIA] Reset complete", size_t(std::max(d, 0)));
            EXPECT_TRUE(a >= 0 && a < b && b < c && c < d && d < e) << a << " " << b << " " << c << " " << d;
            // A second stack initialization shows that the reset rebuilt the stack.
            EXPECT_EQ(sim().InitializeCount(), 2u);
            EXPECT_EQ(Status(), QORV_BLE_STATUS_RUNNING);
            // The new stack scans again.
            EXPECT_EQ(bt_.scn_start(ble_, &cfg), 0);
        } else {
            // Without a reset: one "Stack error" line per failure, only the creation status
            // report, and a single initialization.
            EXPECT_EQ(cap().Count("] Stack error ["), size_t(r.times));
            EXPECT_FALSE(cap().Has("Reset requested"));
            EXPECT_EQ(cap().Status().size(), 1u);
            EXPECT_EQ(sim().InitializeCount(), 1u);
        }
        // Each row builds a new driver with CreateOk, so the previous one is destroyed here.
        EXPECT_EQ(bt_.ble_destroy(ble_), 0);
        ble_ = nullptr;
    }
}

} // namespace
} // namespace bluetopia_test
