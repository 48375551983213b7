// Shared fixture of the driver tests: captures the driver's log lines, status
// callbacks and scan results, and drives the simulated host stack.
#ifndef QORV_BLUETOPIA_TESTS_DRIVER_FIXTURE_H
#define QORV_BLUETOPIA_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <cstdarg>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluetopia_sim/sim.h"
#include "bt_drivers/bluetopia/bluetopia.h"

namespace bluetopia_test {

struct LogLine {
    int level;
    std::string text;
};

struct StatusCall {
    QorvBle_s* ble;
    QorvBle_status_e status;
    std::thread::id thread;
};

struct ScanResult {
    QorvBle_addr_t addr;
    QorvBleScn_phy_e phy;
    int8_t rssi;
    QorvBleScn_result_packet_type_e type;
    std::vector<uint8_t> data;
};

// The driver's callbacks carry no context of ours, so the capture is global.
struct Capture {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LogLine> log;
    std::vector<StatusCall> status;
    std::vector<ScanResult> results;

    static Capture& Get()
    {
        static Capture c;
        return c;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lk(mu);
        log.clear();
        status.clear();
        results.clear();
    }
    std::vector<LogLine> Log()
    {
        std::lock_guard<std::mutex> lk(mu);
        return log;
    }
    std::vector<StatusCall> Status()
    {
        std::lock_guard<std::mutex> lk(mu);
        return status;
    }
    std::vector<ScanResult> Results()
    {
        std::lock_guard<std::mutex> lk(mu);
        return results;
    }
    // Index of the first line containing `text` at or after `from`, or -1.
    int Find(const std::string& text, size_t from = 0)
    {
        std::lock_guard<std::mutex> lk(mu);
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].text.find(text) != std::string::npos) return int(i);
        return -1;
    }
    bool Has(const std::string& text) { return Find(text) >= 0; }
    size_t Count(const std::string& text)
    {
        std::lock_guard<std::mutex> lk(mu);
        size_t n = 0;
        for (const auto& l : log)
            if (l.text.find(text) != std::string::npos) ++n;
        return n;
    }
    // Waits (real time, bounded) until `pred` holds under the capture's lock.
    // Every wait expects its event: the limit only bounds a broken run, and
    // leaves room for a slow, loaded machine under a sanitizer.
    template <typename Pred> bool WaitFor(Pred pred, int ms = 30000)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(*this); });
    }
};

inline void LogCb(int level, const char* fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    auto& c = Capture::Get();
    std::lock_guard<std::mutex> lk(c.mu);
    c.log.push_back({level, buf});
    c.cv.notify_all();
}

inline void StatusCb(QorvBle_s* ble, QorvBle_status_e status)
{
    auto& c = Capture::Get();
    std::lock_guard<std::mutex> lk(c.mu);
    c.status.push_back({ble, status, std::this_thread::get_id()});
    c.cv.notify_all();
}

inline void ResultCb(QorvBle_s*, const QorvBleScn_result_t* r)
{
    auto& c = Capture::Get();
    std::lock_guard<std::mutex> lk(c.mu);
    ScanResult s{r->addr, r->phy, r->rssi, r->type, {}};
    if (r->data_len) s.data.assign(r->data, r->data + r->data_len);
    c.results.push_back(s);
    c.cv.notify_all();
}

inline size_t ThreadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A joined thread can stay listed for a moment after the join returns.
inline size_t ThreadCountSettled(size_t expected)
{
    size_t n = ThreadCount();
    for (int i = 0; i < 200 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = ThreadCount();
    }
    return n;
}

constexpr const char* kUartCfg =
    R"({"driverCfg":{"commCfg":{"number":1,"baudRate":115200,"type":"h4ds"}}})";

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A sanitizer runtime starts its own helper thread at the first thread
        // creation; let that happen before any test counts threads.
        std::thread([] {}).join();
        sim().Reset();
        sim().UseManualClock(true);
        Capture::Get().Clear();
        bt_ = BluetopiaBt_get();
    }
    void TearDown() override
    {
        if (ble_) {
            EXPECT_EQ(bt_.ble_destroy(ble_), 0);
        }
        ble_ = nullptr;
        sim().Reset();
    }
    static bluetopia_sim::Sim& sim() { return bluetopia_sim::Sim::Get(); }
    Capture& cap() { return Capture::Get(); }

    QorvBle_s* Create(const std::string& cfg = kUartCfg)
    {
        cfg_text_ = cfg;
        QorvBle_cfg_t c{LogCb, StatusCb, nullptr, cfg_text_.c_str(), this};
        return bt_.ble_create(&c);
    }
    void CreateOk(const std::string& cfg = kUartCfg)
    {
        ble_ = Create(cfg);
        ASSERT_NE(ble_, nullptr);
    }
    QorvBle_status_e Status()
    {
        QorvBle_status_e s = QORV_BLE_STATUS_DISABLED;
        EXPECT_EQ(bt_.ble_status_get(ble_, &s), 0);
        return s;
    }
    // Waits (real time, bounded) for the n-th status callback.
    bool WaitStatusCount(size_t n)
    {
        return cap().WaitFor([n](Capture& c) { return c.status.size() >= n; });
    }

    bool WaitLog(const std::string& text)
    {
        return cap().WaitFor([&](Capture& c) {
            for (const auto& l : c.log)
                if (l.text.find(text) != std::string::npos) return true;
            return false;
        });
    }

    // Asks the driver for a reset and waits (real time, bounded) until it completed.
    bool ResetAndWait()
    {
        const size_t before = cap().Count("[BTPIA] Reset complete");
        if (bt_.ble_reset(ble_) != 0) return false;
        return cap().WaitFor([&](Capture& c) {
            size_t n = 0;
            for (const auto& l : c.log)
                if (l.text.find("[BTPIA] Reset complete") != std::string::npos) ++n;
            return n > before;
        });
    }

    QorvBt_t bt_{};
    QorvBle_s* ble_ = nullptr;
    std::string cfg_text_;
};

} // namespace bluetopia_test

#endif
