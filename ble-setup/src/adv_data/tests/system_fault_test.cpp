// The netlink client's recovery: error messages, foreign answers, timeouts,
// sends that make no progress, and the receive path under hostile input.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "adv_data/system.h"
#include "nl_messages.h"
#include "test_loop.h"

// The fuzz entry point, called below as a plain function with the seeds and their mutations.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace {

using namespace qorv::adv_data_testing;
using namespace qorv::ble_adv_data_modules::norva_network;

// Reads nlmsg_type at offset 4 as little-endian and needs at least 6 bytes; SeqOf reads nlmsg_seq
// at offset 8 in host order.
std::uint16_t TypeOf(Bytes const& request) { return static_cast<std::uint16_t>(request[4] | request[5] << 8); }
std::uint32_t SeqOf(Bytes const& request) {
  std::uint32_t seq;
  std::memcpy(&seq, request.data() + 8, 4);
  return seq;
}

// Records every request; `swallow` says which ones never reach the kernel.
struct RequestLog {
  std::vector<Bytes> sent;
  std::function<bool(Bytes const&)> swallow = [](Bytes const&) { return false; };

  // Builds a Timing whose sendHook records each request. For a swallowed one it reports a full
  // send of the request's size without sending anything; nullopt lets the real send reach the
  // kernel. The lambda captures this, so the RequestLog must outlive the System.
  Timing Hook(std::chrono::milliseconds second) {
    Timing timing;
    timing.second = second;
    timing.sendHook = [this](Bytes const& request) -> std::optional<std::pair<std::error_code, std::size_t>> {
      sent.push_back(request);
      if (swallow(request)) return std::make_pair(std::error_code(), request.size());
      return std::nullopt;
    };
    return timing;
  }
  std::vector<std::uint16_t> Types() const {
    std::vector<std::uint16_t> types;
    for (auto const& request : sent) types.push_back(TypeOf(request));
    return types;
  }
};

TEST(SystemRequests, first_request_of_a_process_is_a_link_dump_with_sequence_one) {
  // A child process of its own: the sequence counter is process-wide.
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves with _exit, since a gtest failure inside
  // it would never reach the parent.
  if (child == 0) {
    auto io = std::make_shared<asio::io_context>();
    RequestLog log;
    // Everything is swallowed, so no kernel reply is needed; the first request is already logged
    // once the constructor returns.
    log.swallow = [](Bytes const&) { return true; };
    System system(io, log.Hook(std::chrono::seconds(1)));
    Bytes const& first = log.sent.at(0);
    std::uint16_t flags;
    std::uint32_t pid, length;
    std::memcpy(&length, first.data(), 4);
    std::memcpy(&flags, first.data() + 6, 2);
    std::memcpy(&pid, first.data() + 12, 4);
    // 20 bytes are the 16-byte header plus a 4-byte body whose first byte is the family AF_UNSPEC.
    // Flags 0x0301 are NLM_F_REQUEST with NLM_F_DUMP.
    bool const ok = length == 20 && first.size() == 20 && TypeOf(first) == RTM_GETLINK && flags == 0x0301 &&
                    SeqOf(first) == 1 && pid == static_cast<std::uint32_t>(getpid()) && first[16] == AF_UNSPEC;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SystemRequests, route_dump_follows_the_link_dump_with_the_next_sequence) {
  QORV_NEED_NETNS();
  auto io = std::make_shared<asio::io_context>();
  RequestLog log;
  System system(io, log.Hook(std::chrono::seconds(1)));
  bool answered = false;
  qorv::ScopedLink routes = system.GetRoutes([&](System::RouteSet const&, std::error_code const&) { answered = true; });
  ASSERT_TRUE(RunUntil(*io, [&] { return answered; }));
  ASSERT_EQ(log.Types(), (std::vector<std::uint16_t>{RTM_GETLINK, RTM_GETROUTE}));
  Bytes const& route = log.sent[1];
  // 28 bytes are the header plus a 12-byte rtmsg: family AF_INET, then eleven zero bytes.
  EXPECT_EQ(route.size(), 28u);
  EXPECT_EQ(SeqOf(route), SeqOf(log.sent[0]) + 1);
  EXPECT_EQ(route[16], AF_INET);
  EXPECT_EQ(Bytes(route.begin() + 17, route.end()), Bytes(11, 0));
}

TEST(SystemRecovery, netlink_error_restarts_and_dumps_again) {
  QORV_NEED_NETNS();
  LogTap logTap;
  auto io = std::make_shared<asio::io_context>();
  RequestLog log;
  System system(io, log.Hook(std::chrono::milliseconds(20)));
  int answers = 0;
  qorv::ScopedLink links = system.GetLinks([&](System::LinkMap const&, std::error_code const&) { ++answers; });
  // Waits for the first answer, with both dumps sent and nothing pending, so two sent requests
  // become the baseline.
  ASSERT_TRUE(RunUntil(*io, [&] { return answers == 1 && log.sent.size() == 2 && !SystemTestAccess::HasPendingRequest(system); }));

  NlForger forger;
  // Sequence 77 matches no request, and code 0 must not restart anything: after 50 ms only the
  // first two requests have been sent.
  ASSERT_TRUE(forger.Send(NlMessage(NLMSG_ERROR, 77, 0).Int(0).Build()));  // an acknowledgement
  RunFor(*io, std::chrono::milliseconds(50));
  EXPECT_EQ(log.sent.size(), 2u);
  ASSERT_TRUE(forger.Send(NlMessage(NLMSG_ERROR, 77, 0).Int(-1).Build()));
  // A negative code restarts the exchange: the link dump and then the route dump go out again, and
  // the GetLinks already answered is not called a second time.
  ASSERT_TRUE(RunUntil(*io, [&] { return log.sent.size() == 4 && !SystemTestAccess::HasPendingRequest(system); }));
  EXPECT_EQ(log.Types(), (std::vector<std::uint16_t>{RTM_GETLINK, RTM_GETROUTE, RTM_GETLINK, RTM_GETROUTE}));
  EXPECT_TRUE(logTap.Has("BLE ADV data module: Norva Network: System: NL error: -1\n")) << logTap.Text();
  EXPECT_EQ(answers, 1);
}

// The first link dump never reaches the kernel: only forged answers come to
// it, then the kernel answers the dumps that follow.
class ForgedFirstDump : public ::testing::Test {
protected:
  void SetUp() override {
    QORV_NEED_NETNS();
    // sendHook pushes the request before it asks swallow, so a size of 1 picks out the first
    // request only.
    log.swallow = [&](Bytes const&) { return log.sent.size() == 1; };
    // A 10-ms second lets the swallowed request time out quickly.
    system = std::make_unique<System>(io, log.Hook(std::chrono::milliseconds(10)));
    seq = SeqOf(log.sent.at(0));
    links = system->GetLinks([&](System::LinkMap const& map, std::error_code const&) {
      got = map;
      answered = true;
      // The log is copied at answer time, so a check can tell what was logged before the answer.
      logAtAnswer = logTap.Text();
    });
    // Made in the test's namespace, after the System took the process's port.
    forger = std::make_unique<NlForger>();
  }

  LogTap logTap;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  RequestLog log;
  std::unique_ptr<System> system;
  std::uint32_t seq = 0;
  std::uint32_t const pid = static_cast<std::uint32_t>(getpid());
  bool answered = false;
  std::string logAtAnswer;
  System::LinkMap got;
  qorv::ScopedLink links;
  std::unique_ptr<NlForger> forger;
};

// One DONE carries the next sequence, and the other carries the right sequence from another port.
// Neither matches the pending dump, so it stays open until it times out. 18 is RTM_GETLINK.
TEST_F(ForgedFirstDump, foreign_done_is_ignored_until_the_request_times_out) {
  ASSERT_TRUE(forger->Send(Concat({NlMessage(NLMSG_DONE, seq + 1, pid).Int(0).Build(),
                                  NlMessage(NLMSG_DONE, seq, pid + 1).Int(0).Build()})));
  // The restart after the timeout sends the link dump again, and the kernel
  // answers it: the forged answers did not.
  ASSERT_TRUE(RunUntil(*io, [&] { return answered; }));
  EXPECT_NE(logAtAnswer.find("BLE ADV data module: Norva Network: System: NL request [18] timeout\n"), std::string::npos)
      << logAtAnswer;
  // After the timeout the link dump itself is sent again, not the route dump queued behind it.
  EXPECT_EQ(TypeOf(log.sent.at(1)), RTM_GETLINK);
}

TEST_F(ForgedFirstDump, failed_dump_is_discarded_and_asked_again) {
  Bytes const mac{2, 0, 0, 0, 0, 9};
  // A forged interface 4242 and a DONE with -5 answer the swallowed dump, so the whole dump fails
  // and the answer comes from the kernel's later dump.
  ASSERT_TRUE(forger->Send(Concat({NlMessage(RTM_NEWLINK, seq, pid).Link(4242, IFF_RUNNING).Attr(IFLA_ADDRESS, mac).Name("ghost").Build(),
                                  NlMessage(NLMSG_DONE, seq, pid).Int(-5).Build()})));
  ASSERT_TRUE(RunUntil(*io, [&] { return answered; }));
  EXPECT_TRUE(logTap.Has("System: NL msg [18] failed: -5\n")) << logTap.Text();
  EXPECT_EQ(got.count(4242), 0u) << "the failed dump's interface was kept";
  // Index 1 is lo, which every network namespace has.
  EXPECT_EQ(got.count(1), 1u);
  // The failed dump goes to the back of the queue, behind the route dump.
  EXPECT_EQ(log.Types(), (std::vector<std::uint16_t>{RTM_GETLINK, RTM_GETROUTE, RTM_GETLINK}));
}

TEST(SystemRecovery, sends_without_progress_give_up_after_seventeen_tries) {
  QORV_NEED_NETNS();
  LogTap logTap;
  auto io = std::make_shared<asio::io_context>();
  Timing timing;
  timing.second = std::chrono::milliseconds(10);
  int zeroSends = 0;
  // The first 17 sends report zero bytes and no error; later ones go through to the kernel.
  timing.sendHook = [&](Bytes const&) -> std::optional<std::pair<std::error_code, std::size_t>> {
    if (zeroSends < 17) {
      ++zeroSends;
      return std::make_pair(std::error_code(), std::size_t(0));
    }
    return std::nullopt;
  };
  System system(io, timing);
  bool answered = false;
  qorv::ScopedLink links = system.GetLinks([&](System::LinkMap const&, std::error_code const&) { answered = true; });
  ASSERT_TRUE(RunUntil(*io, [&] { return answered; }));
  EXPECT_EQ(zeroSends, 17);
  // The failure is logged once, and GetLinks is still answered once sends go through.
  EXPECT_EQ(logTap.Count("System: Can't send data to NL\n"), 1u) << logTap.Text();
}

TEST(SystemReceive, fuzz_seeds_and_their_mutations_leave_the_client_sound) {
  auto const pid = static_cast<std::uint32_t>(getpid());
  Bytes const mac{0, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The seeds cover link and route messages, a family of 7, NLMSG_ERROR and NLMSG_DONE, an
  // attribute with rta_len 3, and a route whose nlmsg_len of 400 runs past the end of the
  // datagram.
  std::vector<Bytes> const seeds = {
      NlMessage(RTM_NEWLINK, 1, pid).Link(2, IFF_RUNNING).Attr(IFLA_ADDRESS, mac).Name("wan0").Build(),
      NlMessage(RTM_NEWLINK).Link(2, IFF_UP).Build(),
      NlMessage(RTM_DELLINK).Link(2, 0).Build(),
      NlMessage(RTM_NEWROUTE).Route(AF_INET, 0, 254, RTN_UNICAST).Attr(RTA_GATEWAY, {10, 0, 0, 2}).AttrU32(RTA_OIF, 2).Build(),
      NlMessage(RTM_NEWROUTE).Route(AF_INET, 24, 254, RTN_UNICAST).Build(),
      NlMessage(RTM_DELROUTE).Route(AF_INET, 32, 255, RTN_LOCAL).Attr(RTA_DST, {127, 0, 0, 1}).Build(),
      NlMessage(RTM_NEWROUTE).Route(7, 0, 254, 12).Build(),
      NlMessage(NLMSG_ERROR).Int(-1).Build(),
      NlMessage(NLMSG_DONE, 1, pid).Int(0).Build(),
      NlMessage(NLMSG_DONE, 2, pid).Int(-5).Build(),
      NlMessage(RTM_NEWLINK).Link(3, 0).Raw({3, 0, 1, 0}).Build(),
      Concat({NlMessage(RTM_NEWLINK).Link(3, IFF_RUNNING).Attr(IFLA_ADDRESS, mac).Build(),
              NlMessage(RTM_NEWROUTE).Route(AF_INET, 0, 254, RTN_UNICAST).Length(400).Build()}),
  };
  // Nothing is asserted: the test passes when every call returns.
  for (Bytes const& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    // Cut at every length and flip every byte of the first 40 once.
    for (std::size_t cut = 0; cut < seed.size(); ++cut) LLVMFuzzerTestOneInput(seed.data(), cut);
    // 40 bytes span the 16-byte header and the fixed part of every seed; XOR with 0xA5 flips four
    // bits of each byte.
    for (std::size_t at = 0; at < std::min<std::size_t>(seed.size(), 40); ++at) {
      Bytes mutated = seed;
      mutated[at] ^= 0xA5;
      LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
    }
  }
}

}  // namespace
