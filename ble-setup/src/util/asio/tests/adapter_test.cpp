#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/asio/event_loop.h"

namespace {

namespace tavric = qorv::tavric;
using state = tavric::utils::connection::state;
using bytes = std::vector<std::uint8_t>;
using tcp = asio::ip::tcp;

// The stream under test on a real io_context, and its loopback peer, served
// by the same io_context.
class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    stream = loop->create_tcp_connection();
    stream->set_state_handler([this](state s) { states.push_back(s); });
    stream->set_receive_handler([this](bytes const& b) {
      chunks.push_back(b.size());
      received.insert(received.end(), b.begin(), b.end());
    });
  }

  // Runs the loop until `done` holds; a generous bound keeps a hung test
  // from waiting forever.
  bool run_until(std::function<bool()> const& done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A loop that ran out of work stays stopped until restarted.
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Connects the stream and accepts its peer.
  void connect() {
    acceptor.async_accept(peer, [](std::error_code const& e) { ASSERT_FALSE(e); });
    ASSERT_TRUE(stream->connect(tavric::utils::ip_address("127.0.0.1"), port));
    ASSERT_TRUE(run_until([&] { return stream->get_state() == state::connected && peer.is_open(); }));
  }

  // Reads from the peer until `n` bytes arrived.
  bytes peer_read(std::size_t n) {
    bytes got;
    std::vector<std::uint8_t> buffer(65536);
    bool reading = false;
    run_until([&] {
      if (got.size() >= n) return true;
      if (!reading) {
        reading = true;
        peer.async_read_some(asio::buffer(buffer), [&](std::error_code const& e, std::size_t k) {
          reading = false;
          if (!e) got.insert(got.end(), buffer.begin(), buffer.begin() + k);
        });
      }
      return false;
    });
    return got;
  }

  asio::io_context io;
  std::shared_ptr<tavric::utils::event_loop> loop = std::make_shared<tavric::utils::asio::event_loop>(io);
  tcp::acceptor acceptor{io};
  tcp::socket peer{io};
  std::uint16_t port = 0;
  std::shared_ptr<tavric::utils::tcp_connection> stream;
  std::vector<state> states;
  std::vector<std::size_t> chunks;
  bytes received;
};

TEST_F(Adapter, sends_only_when_connected_and_names_its_peer_once_known) {
  EXPECT_EQ(stream->get_endpoint(), "tcp://");
  EXPECT_FALSE(stream->send(bytes{1}));
  acceptor.async_accept(peer, [](std::error_code const&) {});
  ASSERT_TRUE(stream->connect(tavric::utils::ip_address("127.0.0.1"), port));
  EXPECT_EQ(states, (std::vector<state>{state::connecting}));
  EXPECT_FALSE(stream->send(bytes{1}));
  EXPECT_FALSE(stream->connect(tavric::utils::ip_address("127.0.0.1"), port));
  ASSERT_TRUE(run_until([&] { return stream->get_state() == state::connected; }));
  std::string const endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(stream->get_endpoint(), endpoint);
  EXPECT_TRUE(stream->send(bytes{7, 8}));
  EXPECT_EQ(peer_read(2), (bytes{7, 8}));

  // The text is never rebuilt, also after a reconnect.
  stream->close();
  ASSERT_TRUE(run_until([&] { return stream->get_state() == state::closed; }));
  peer.close();
  connect();
  EXPECT_EQ(stream->get_endpoint(), endpoint);
}

TEST_F(Adapter, bytes_queued_during_a_write_go_out_in_call_order) {
  connect();
  // The first write is far larger than the socket buffers: it is still in
  // flight while the next two sends queue behind it.
  bytes first(8 << 20);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(stream->send(first));
  ASSERT_TRUE(stream->send(bytes{0xA1, 0xA2}));
  ASSERT_TRUE(stream->send(bytes{0xB1}));
  bytes expected = first;
  expected.insert(expected.end(), {0xA1, 0xA2, 0xB1});
  EXPECT_EQ(peer_read(expected.size()), expected);
}

TEST_F(Adapter, receives_in_chunks_of_at_most_1600_bytes) {
  connect();
  bytes sent(5000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i);
  asio::write(peer, asio::buffer(sent));
  ASSERT_TRUE(run_until([&] { return received.size() == sent.size(); }));
  EXPECT_EQ(received, sent);
  EXPECT_GE(chunks.size(), 4u);
  for (std::size_t n : chunks) EXPECT_LE(n, 1600u);
  EXPECT_EQ(chunks.front(), 1600u);
}

TEST_F(Adapter, state_changes_follow_the_transition_rules) {
  // A peer close goes straight from connected to closed.
  connect();
  peer.close();
  ASSERT_TRUE(run_until([&] { return stream->get_state() == state::closed; }));
  EXPECT_EQ(states, (std::vector<state>{state::connecting, state::connected, state::closed}));

  // A close while connected: closing at once, closed after the failing
  // receive; a close in closing or closed changes nothing.
  states.clear();
  connect();
  stream->close();
  EXPECT_EQ(stream->get_state(), state::closing);
  stream->close();
  ASSERT_TRUE(run_until([&] { return stream->get_state() == state::closed; }));
  stream->close();
  EXPECT_FALSE(stream->send(bytes{1}));
  EXPECT_EQ(states, (std::vector<state>{state::connecting, state::connected, state::closing, state::closed}));

  // Nobody listens: connecting, then closed.
  states.clear();
  acceptor.close();
  ASSERT_TRUE(stream->connect(tavric::utils::ip_address("127.0.0.1"), port));
  ASSERT_TRUE(run_until([&] { return stream->get_state() == state::closed; }));
  EXPECT_EQ(states, (std::vector<state>{state::connecting, state::closed}));
}

TEST_F(Adapter, connects_over_ipv6_when_the_host_has_it) {
  tcp::acceptor v6(io);
  std::error_code error;
  v6.open(tcp::v6(), error);
  if (!error) v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), error);
  if (error) GTEST_SKIP() << "no IPv6 loopback";
  v6.listen();
  tcp::socket v6peer(io);
  v6.async_accept(v6peer, [](std::error_code const&) {});
  ASSERT_TRUE(stream->connect(tavric::utils::ip_address("::1"), v6.local_endpoint().port()));
  ASSERT_TRUE(run_until([&] { return stream->get_state() == state::connected; }));
  EXPECT_EQ(stream->get_endpoint(), "tcp://::1:" + std::to_string(v6.local_endpoint().port()));
}

TEST_F(Adapter, a_stream_dropped_with_operations_in_flight_stays_silent) {
  connect();
  ASSERT_TRUE(stream->send(bytes(1 << 20, 1)));
  stream.reset();
  peer.close();
  // Whatever completes now finds the stream gone.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(states.back(), state::connected);

  // Posted calls run later, on the loop.
  int posted = 0;
  loop->post([&] { ++posted; });
  EXPECT_EQ(posted, 0);
  ASSERT_TRUE(run_until([&] { return posted == 1; }));
}

TEST_F(Adapter, a_throwing_receive_handler_leaves_run_and_receiving_goes_on) {
  connect();
  int calls = 0;
  stream->set_receive_handler([&](bytes const& b) {
    ++calls;
    received.insert(received.end(), b.begin(), b.end());
    if (calls == 1) throw std::runtime_error("handler");
  });
  asio::write(peer, asio::buffer(bytes{1}));
  EXPECT_THROW(run_until([&] { return calls == 1; }), std::runtime_error);
  asio::write(peer, asio::buffer(bytes{2}));
  ASSERT_TRUE(run_until([&] { return calls == 2; }));
  EXPECT_EQ(received, (bytes{1, 2}));
}

}  // namespace
