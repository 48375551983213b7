// Opening the stack with its recovery command.
#include <fstream>

#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

using RecoveryTest = DriverTest;

// Counts the lines in the file at path, or returns 0 when the file cannot be opened because
// getline fails at once. Each recovery run appends one line to the marker, so this gives the
// number of runs.
size_t Lines(const std::string& path)
{
    std::ifstream f(path);
    size_t n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
}

TEST_F(RecoveryTest, RecoveryCommandRunsOnceWhenOpeningFails)
{
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable char array
    // rather than a string literal.
    char dir[] = "/tmp/bluetopia-recovery-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/marker";
    struct Row {
        const char* name;
        std::string script; // after writing the marker line
        int init_failures;  // BTS_Initialize failures before success
        int result_code;    // decoded as logged
        bool created;
    };
    const Row rows[] = {
        {"exit 0, second open works", "exit 0", 1, 0, true},
        {"exit 3, second open works", "exit 3", 1, 3, true},
        {"exit 3, second open fails", "exit 3", 2, 3, false},
        {"killed by a signal", "kill -9 $$", 1, 137, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        sim().Reset();
        sim().UseManualClock(true);
        cap().Clear();
        // Clears the previous row's marker so that each row counts only its own runs; unlink on a
        // missing file just fails quietly.
        unlink(marker.c_str());
        // One failure lets the second open succeed, and two make both opens fail. Either way the
        // stack is opened twice and recovery runs once, which the checks on InitializeCount and
        // the marker confirm.
        sim().FailNext("BTS_Initialize", BTS_ERROR_HCI_DRIVER_ERROR, r.init_failures);
        // The marker line is written before the script runs, so even the row that kills its own
        // shell leaves its run recorded.
        std::string cmd = "echo run >> " + marker + "; " + r.script;
        // cmd is placed inside the JSON string without escaping, so it must hold no double quote
        // or backslash.
        std::string cfg = std::string(R"({"driverCfg":{"usbCfg":{}},"recoveryCfg":{"cmd":")") + cmd + "\"}}";
        QorvBle_s* ble = Create(cfg);
        EXPECT_EQ(ble != nullptr, r.created);
        EXPECT_EQ(Lines(marker), 1u);
        EXPECT_TRUE(cap().Has("bluetopia: [BSC] Recovery execute cmd: " + cmd));
        // The kill row expects 137, which is 128 plus signal number 9.
        EXPECT_TRUE(cap().Has("bluetopia: [BSC] Recovery execute completed with result code: " +
                              std::to_string(r.result_code)));
        EXPECT_EQ(sim().InitializeCount(), 2u);
        if (ble) {
            EXPECT_EQ(bt_.ble_destroy(ble), 0);
        }
    }
    unlink(marker.c_str());
    // rmdir needs an empty directory, so the marker is unlinked first.
    rmdir(dir);
}

TEST_F(RecoveryTest, WithoutRecoveryCommandOpeningIsTriedOnce)
{
    // Without recoveryCfg this single failure makes Create fail, and the count below shows that no
    // second open is attempted.
    sim().FailNext("BTS_Initialize", BTS_ERROR_HCI_DRIVER_ERROR, 1);
    size_t threads = ThreadCount();
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(sim().InitializeCount(), 1u);
    EXPECT_TRUE(cap().Has("] Recovery cmd: NULL"));
    EXPECT_TRUE(cap().Has("[CFG] Recovery command: NULL"));
    // A failed create reports no status change at all.
    EXPECT_TRUE(cap().Status().empty());
    // Compares against the count taken before Create, so a failed create must leave no thread
    // running.
    EXPECT_EQ(ThreadCountSettled(threads), threads);
}

} // namespace
} // namespace bluetopia_test
