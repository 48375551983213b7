/*
 * Exercises the TCP side of the API. TcpConnection sends queued bytes in call order, hands
 * received bytes to a data handler and reports close and overflow through callbacks.
 * ApiWrox4TcpServer accepts clients into sessions over a fake two-interface model. Each test
 * drives one io_context by hand, with RunUntil polling it under a deadline and Pair building one
 * server-side connection opposite a blocking client socket. The server tests also check what is
 * written to stderr on cancel, destruction and accept failures.
 */
#include "api/api_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "api/connection.h"
#include "api/loopback_acceptor.h"
#include "fake_model.h"
#include "stderr_capture.h"

namespace qorv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::tcp;

// Runs the loop until `done` holds; a generous limit keeps a fault from
// hanging the test.
bool RunUntil(asio::io_context& io, std::function<bool()> const& done,
              std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The loop is restarted before each step because run_one_for leaves it stopped once it runs out
  // of work. Each step waits at most 10 ms, so both the condition and the deadline are checked
  // often.
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A connected pair: the server side as a TcpConnection, the client side as
// a plain blocking socket.
struct Pair {
  // Members are built in declaration order, so io exists before the acceptor and the client socket
  // that use it.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<tcp::acceptor> acceptor = MakeLoopbackAcceptor(io, 0);
  tcp::socket client{*io};
  std::shared_ptr<TcpConnection> connection;
  Bytes received;
  int closed = 0;
  ScopedLink dataLink, closeLink;

  explicit Pair(std::size_t maxWaiting = TcpConnection::kDefaultMaxWaiting, int clientRcvBuf = 0) {
    // The receive buffer is set before connect so the small window applies to this connection; the
    // overflow test uses it to make unread bytes back up sooner.
    if (clientRcvBuf > 0) {
      client.open(tcp::v4());
      client.set_option(asio::socket_base::receive_buffer_size(clientRcvBuf));
    }
    client.connect(acceptor->local_endpoint());
    auto socket = std::make_shared<tcp::socket>(*io);
    acceptor->accept(*socket);
    connection = std::make_shared<TcpConnection>(socket, maxWaiting);
    // The handlers capture this, so the Pair must stay at one address while the connection can
    // still call them.
    dataLink = connection->SetDataHandler([this](Bytes const& bytes) {
      // No delivery may exceed 1600 bytes, the chunk limit the first test's name states.
      EXPECT_LE(bytes.size(), 1600u);
      received.insert(received.end(), bytes.begin(), bytes.end());
    });
    closeLink = connection->OnClose([this] { ++closed; });
  }

  // Reads on this thread while the loop runs on another one: the writes
  // progress only as the client reads.
  Bytes ReadClient(std::size_t n) {
    // The blocking read and the loop run on different threads, so the stop flag is atomic. The 5
    // ms run_for lets the runner see the flag soon after the read completes.
    std::atomic<bool> done{false};
    std::thread runner([&] {
      while (!done) {
        io->restart();
        io->run_for(std::chrono::milliseconds(5));
      }
    });
    Bytes bytes(n);
    asio::read(client, asio::buffer(bytes));
    done = true;
    runner.join();
    return bytes;
  }
};

TEST(TcpConnection, SendsInCallOrderAndDeliversInChunksOfAtMost1600) {
  Pair pair;
  // An empty send must put nothing on the wire: the client then reads exactly 50,000 bytes, 1000
  // copies of each value from 1 to 50, in order.
  pair.connection->Send({});
  Bytes expected;
  for (std::uint8_t i = 1; i <= 50; ++i) {
    Bytes const chunk(1000, i);
    pair.connection->Send(chunk);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(expected, pair.ReadClient(expected.size()));

  // 10000 bytes written at once arrive through the data handler in pieces that, joined, equal the
  // original.
  Bytes const big(10000, 0x5a);
  asio::write(pair.client, asio::buffer(big));
  ASSERT_TRUE(RunUntil(*pair.io, [&] { return pair.received.size() == big.size(); }));
  EXPECT_EQ(big, pair.received);
}

TEST(TcpConnection, PeerNameIsCachedAndThePeersCloseIsReportedOnce) {
  Pair pair;
  std::string const name = pair.connection->GetPeerName();
  EXPECT_EQ("tcp://127.0.0.1:" + std::to_string(pair.client.local_endpoint().port()), name);
  // The client's close reaches the server side as end of stream, which fires the close handler.
  pair.client.close();
  ASSERT_TRUE(RunUntil(*pair.io, [&] { return pair.closed == 1; }));
  // A later local Close must not fire the handler a second time, and the name read afterwards is
  // still the one cached before the socket closed.
  pair.connection->Close();
  EXPECT_EQ(name, pair.connection->GetPeerName());
  pair.io->restart();
  pair.io->run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, pair.closed);
}

TEST(TcpConnection, APeerThatStopsReadingOverflowsOnceAndLaterBytesAreDropped) {
  constexpr std::size_t kLimit = 64 * 1024;
  // A 64 KiB waiting limit and a 4 KiB client receive buffer.
  Pair pair(kLimit, 4096);
  std::vector<std::size_t> overflows;
  ScopedLink link = pair.connection->OnOverflow([&](std::size_t waiting) { overflows.push_back(waiting); });
  Bytes const chunk(4096, 1);
  // The kernel's buffers take some megabytes before anything waits here.
  for (int i = 0; i < 20000 && overflows.empty(); ++i) {
    pair.connection->Send(chunk);
    pair.io->restart();
    pair.io->poll();
  }
  // The overflow report carries the bytes that were waiting: at most the limit, though one more
  // chunk would have passed it.
  ASSERT_EQ(1u, overflows.size());
  EXPECT_LE(overflows[0], kLimit);
  EXPECT_GT(overflows[0] + chunk.size(), kLimit);
  // A send after the overflow is dropped without a second report.
  pair.connection->Send(chunk);
  EXPECT_EQ(1u, overflows.size());
}

struct ServerFixture : ::testing::Test {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<tcp::acceptor> acceptor = MakeLoopbackAcceptor(io, 0);
  std::shared_ptr<testing::FakeModel> model = testing::MakeTwoInterfaceModel();

  std::unique_ptr<ApiWrox4TcpServer> MakeServer(ApiServerSettings settings = {}) {
    // Every server these tests build carries the same session version.
    settings.session.version = "1.1.1";
    return std::make_unique<ApiWrox4TcpServer>(io, acceptor, model, settings);
  }
};

TEST_F(ServerFixture, CancelEndsEverySessionAndTheDestructorCancelsAgain) {
  auto server = MakeServer();
  tcp::socket a(*io), b(*io);
  a.connect(acceptor->local_endpoint());
  b.connect(acceptor->local_endpoint());
  ASSERT_TRUE(RunUntil(*io, [&] { return server->GetSessionCount() == 2; }));
  // Cancel ends both sessions at once, so the count is zero without running the loop, and client a
  // then reads end of stream.
  server->Cancel();
  EXPECT_EQ(0u, server->GetSessionCount());
  char byte;
  std::error_code error;
  a.read_some(asio::buffer(&byte, 1), error);
  EXPECT_EQ(asio::error::eof, error);
  // The destructor cancels again; on a server that is already cancelled it writes nothing to
  // stderr.
  StderrCapture capture;
  server.reset();
  EXPECT_EQ("", capture.Text());
}

TEST_F(ServerFixture, DestructorLogsAFailingCancelInsteadOfThrowing) {
  auto server = MakeServer();
  // With the acceptor closed under the server, Cancel throws std::system_error whose message
  // starts with "cancel: ".
  acceptor->close();
  EXPECT_THROW(
      {
        try {
          server->Cancel();
        } catch (std::system_error const& e) {
          EXPECT_EQ(0, std::string(e.what()).rfind("cancel: ", 0)) << e.what();
          throw;
        }
      },
      std::system_error);
  // The destructor meets the same failure but logs it at ERROR level instead of letting it escape.
  StderrCapture capture;
  EXPECT_NO_THROW(server.reset());
  EXPECT_NE(std::string::npos, capture.Text().find("ERROR | ApiWrox4TcpServer: Failed to stop accepting: cancel: "));
}

TEST_F(ServerFixture, AcceptFailuresPauseAndAreLoggedOncePerBurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes need descriptors of their own, which this test
  // takes away.
  GTEST_SKIP() << "needs every descriptor of the process";
#endif
  ApiServerSettings settings;
  settings.acceptRetryDelay = std::chrono::milliseconds(20);
  auto server = MakeServer(settings);
  StderrCapture capture;
  tcp::socket client(*io);
  client.open(tcp::v4());
  // The limit is set just above the descriptors in use and the holes below
  // it are filled, so the accept fails with EMFILE while the client waits in
  // the backlog.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 0;
  // The soft limit is set one past the highest descriptor open below 4096.
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) low.rlim_cur = fd + 1;
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> holes;
  // dup takes every free descriptor below the limit until it fails, so the next accept has none.
  for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) holes.push_back(fd);
  client.connect(acceptor->local_endpoint());
  auto const start = std::chrono::steady_clock::now();
  io->restart();
  // For these 300 ms every accept fails; the 20 ms retry delay makes the server pause between
  // attempts.
  io->run_for(std::chrono::milliseconds(300));
  auto const elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0u, server->GetSessionCount());
  // Freeing the descriptors and restoring the limit lets the client waiting in the backlog be
  // accepted.
  for (int const fd : holes) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_TRUE(RunUntil(*io, [&] { return server->GetSessionCount() == 1; }));
  std::string const log = capture.Text();
  std::string const failure = "WARN | ApiWrox4TcpServer: Failed to accept a client: Too many open files";
  auto const first = log.find(failure);
  ASSERT_NE(std::string::npos, first) << log;
  // The warning appears once for the whole burst, not once per failed accept.
  EXPECT_EQ(std::string::npos, log.find("Failed to accept", first + failure.size())) << log;
  std::string const recovery = "INFO | ApiWrox4TcpServer: Accepting again after ";
  auto const recovered = log.find(recovery);
  ASSERT_NE(std::string::npos, recovered) << log;
  // Paused between attempts rather than spinning: a handful of failures.
  unsigned long failures = std::stoul(log.substr(recovered + recovery.size()));
  // The failure count in the recovery line may not exceed the number of 20 ms pauses that fit in
  // the elapsed time, plus 3.
  auto const pauses = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 20 + 3;
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, static_cast<unsigned long>(pauses)) << log;
}

}  // namespace
}  // namespace qorv
