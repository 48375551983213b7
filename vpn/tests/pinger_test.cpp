/*
 * Tests the UDP echo pinger against EchoDouble, a loopback thread that records every request and
 * answers it unless paused. Each test starts the pinger with args_for(), whose 300 ms time-out and
 * miss limit of 2 let a pause end it quickly. Failures are counted in the shared failures atomic,
 * which each test resets before starting the pinger. eventually() polls a condition every 50 ms
 * for at most 300 tries, about 15 seconds.
 */
#include "loopback_udp.h"
#include "zk_pinger.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A loopback echo service that answers each request's "req_id" while not paused.
class EchoDouble {
public:
    EchoDouble()
    {
        // The 50 ms receive time-out lets run() wake and see done_ even when nothing arrives, so
        // the destructor's join returns.
        fd_ = bind_loopback_udp(&port_, 50);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoDouble()
    {
        // done_ is set before the join, and the socket is closed only after it, so run() never
        // reads from a closed descriptor.
        done_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    void pause(bool on) { paused_ = on; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void run()
    {
        while (!done_) {
            char buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0)
                continue;
            buf[n] = '\0';
            std::string request(buf);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            if (paused_)
                continue;
            // The id is the text between the "req_id":" key, which is 10 characters long, and the
            // next quote; for {"req_id":"7",...} it is "7".
            size_t at = request.find("\"req_id\":\"");
            std::string id = request.substr(at + 10, request.find('"', at + 10) - at - 10);
            // A stale answer first: the pinger must skip it and keep listening.
            std::string stale = "{\"req_id\":\"0\"}";
            sendto(fd_, stale.data(), stale.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
            std::string reply = "{\"req_id\":\"" + id + "\"}";
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> paused_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// on_failure ignores its arguments, so the count has to live in this namespace-level atomic.
std::atomic<int> failures{0};

void on_failure(void *, const char *, const char *)
{
    ++failures;
}

pinger_args args_for(int port)
{
    pinger_args a{};
    snprintf(a.secret, sizeof a.secret, "secret");
    snprintf(a.server_addr, sizeof a.server_addr, "127.0.0.1");
    a.server_port = port;
    a.timeout_ms = 300;
    a.miss_limit = 2;
    a.hooks.on_failure = on_failure;
    return a;
}

template <typename Predicate> bool eventually(Predicate predicate)
{
    for (int i = 0; i < 300; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TEST(UdpEcho, answered_requests_keep_it_alive_and_misses_past_the_limit_end_it)
{
    EchoDouble echo;
    failures = 0;
    pinger_args a = args_for(echo.port());
    worker_handle *handle = start_udp_echo_pinger(&a);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(eventually([&] { return echo.requests().size() >= 4; }));
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> seen = echo.requests();
    EXPECT_EQ(seen[0].find("{\"session_secret_hash\":\"K7rIL0yjg+FK4fKpouKWlk8m3f9xPm91vo/av/Xudys=\",\"req_id\":\""),
              0u);
    EXPECT_NE(seen[0].find("\"timeout\":300}"), std::string::npos);
    // Ids rise by one.
    auto id_of = [](const std::string &r) { return std::stoul(r.substr(r.find("\"req_id\":\"") + 10)); };
    EXPECT_EQ(id_of(seen[1]), id_of(seen[0]) + 1);

    echo.pause(true);
    // With no answers, the pinger goes past its miss limit; the test waits for exactly one failure
    // report.
    ASSERT_TRUE(eventually([&] { return failures.load() == 1; }));
    size_t sent = echo.requests().size();
    // The failure path ended the thread: no more requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(echo.requests().size(), sent);
    join_worker(handle);
}

TEST(UdpEcho, stop_ends_a_healthy_pinger_promptly)
{
    EchoDouble echo;
    failures = 0;
    pinger_args a = args_for(echo.port());
    worker_handle *handle = start_udp_echo_pinger(&a);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(eventually([&] { return echo.requests().size() >= 2; }));
    // Stopping a pinger that is still being answered must not be reported through on_failure.
    stop_worker(handle);
    EXPECT_EQ(failures.load(), 0);
}
