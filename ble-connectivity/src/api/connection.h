#pragma once
// The byte stream an API session talks through, and its TCP implementation
// for one accepted client.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "qorv/link.h"
#include "qorv/signal.h"

namespace qorv {

class Connection {
 public:
  using DataHandler = std::function<void(std::vector<std::uint8_t> const&)>;

  Connection() = default;
  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;
  virtual ~Connection() = default;

  // Queues bytes for sending, in call order.
  virtual void Send(std::vector<std::uint8_t> const& bytes) = 0;
  // Shuts the stream down; the end is then reported through OnClose.
  virtual void Close() = 0;
  // Names the peer in log lines, e.g. "tcp://127.0.0.1:43512".
  virtual std::string GetPeerName() = 0;

  // Every chunk of received bytes goes to the one handler set last, while
  // its link holds.
  Link SetDataHandler(DataHandler handler);
  void DeliverData(std::vector<std::uint8_t> const& bytes);

  // Called once the stream is known to be closed. A subscriber may destroy
  // the connection from inside the call.
  Link OnClose(std::function<void()> handler);
  void NotifyClosed();

  // Called once when the peer has stopped reading and the bytes waiting to
  // be sent pass the connection's limit; further bytes are dropped. The
  // argument is the number of bytes that were waiting.
  Link OnOverflow(std::function<void(std::size_t)> handler);
  void NotifyOverflow(std::size_t waiting);

 private:
  DataHandler dataHandler_;
  Signal<void> closedSignal_;
  Signal<void, std::size_t> overflowSignal_;
};

class TcpConnection : public Connection {
 public:
  // The default limit of bytes waiting to be sent: well above the largest
  // message (two parts of at most 512 KiB each).
  static constexpr std::size_t kDefaultMaxWaiting = 2 * 1024 * 1024;

  // Takes the accepted socket and starts reading at once.
  explicit TcpConnection(std::shared_ptr<asio::ip::tcp::socket> socket,
                         std::size_t maxWaiting = kDefaultMaxWaiting);
  ~TcpConnection() override;

  void Send(std::vector<std::uint8_t> const& bytes) override;
  void Close() override;
  std::string GetPeerName() override;

 private:
  static constexpr std::size_t kReadBufferSize = 1600;
  static constexpr unsigned kMaxErrorsInRow = 8;

  void StartRead();
  void OnRead(std::error_code const& error, std::size_t n);
  void OnWrite(std::error_code const& error, std::size_t n);
  std::size_t Waiting() const { return writingBuffer_.size() - writeOffset_ + pendingBuffer_.size(); }

  std::shared_ptr<asio::ip::tcp::socket> socket_;
  std::size_t maxWaiting_;
  bool overflowed_ = false;
  std::size_t writeOffset_ = 0;
  std::vector<std::uint8_t> writingBuffer_;
  std::vector<std::uint8_t> pendingBuffer_;
  // Read into a fixed buffer and handed on as a vector of exactly the bytes
  // read, whose capacity stays: no zeroing of the rest at each message.
  std::unique_ptr<std::uint8_t[]> readBuffer_;
  std::vector<std::uint8_t> received_;
  unsigned writeErrorsInRow_ = 0;
  unsigned readErrorsInRow_ = 0;
  std::shared_ptr<char> aliveToken_;
  std::string peerName_;
};

}  // namespace qorv
