#include "api/connection.h"

#include <asio/write.hpp>

namespace qorv {

Link Connection::SetDataHandler(DataHandler handler) {
  auto [wrapped, token, link] = linkhandlerdetail::WrapHandler(std::move(handler), false);
  dataHandler_ = std::move(wrapped);
  return link;
}

void Connection::DeliverData(std::vector<std::uint8_t> const& bytes) {
  if (dataHandler_) dataHandler_(bytes);
}

Link Connection::OnClose(std::function<void()> handler) { return closedSignal_.Connect(std::move(handler)); }

void Connection::NotifyClosed() { closedSignal_.Emit(); }

Link Connection::OnOverflow(std::function<void(std::size_t)> handler) {
  return overflowSignal_.Connect(std::move(handler));
}

void Connection::NotifyOverflow(std::size_t waiting) { overflowSignal_.Emit(waiting); }

TcpConnection::TcpConnection(std::shared_ptr<asio::ip::tcp::socket> socket, std::size_t maxWaiting)
    : socket_(std::move(socket)),
      maxWaiting_(maxWaiting),
      readBuffer_(new std::uint8_t[kReadBufferSize]),
      aliveToken_(std::make_shared<char>()) {
  // Messages are gathered into one write already; a small answer must not
  // wait for the acknowledgement of the previous one.
  std::error_code ignored;
  socket_->set_option(asio::ip::tcp::no_delay(true), ignored);
  // Writes are tried at once (see OnWrite) and must never block.
  socket_->non_blocking(true, ignored);
  StartRead();
}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::StartRead() {
  socket_->async_read_some(asio::buffer(readBuffer_.get(), kReadBufferSize),
                           [this, token = std::weak_ptr<char>(aliveToken_)](std::error_code const& error,
                                                                          std::size_t n) {
                             if (!token.expired()) OnRead(error, n);
                           });
}

void TcpConnection::OnRead(std::error_code const& error, std::size_t n) {
  if (error == asio::error::eof || error == asio::error::connection_reset ||
      error == asio::error::connection_aborted || error == asio::error::network_reset ||
      error == asio::error::bad_descriptor || (error && !socket_->is_open())) {
    // The subscriber may destroy this object: nothing of it is used after.
    NotifyClosed();
    return;
  }
  if (error && n == 0) {
    if (++readErrorsInRow_ >= kMaxErrorsInRow) Close();
  } else {
    readErrorsInRow_ = 0;
  }
  if (n > 0) {
    std::weak_ptr<char> const token = aliveToken_;
    received_.assign(readBuffer_.get(), readBuffer_.get() + n);
    DeliverData(received_);
    // The data handler may have destroyed the connection.
    if (token.expired()) return;
  }
  StartRead();
}

void TcpConnection::Send(std::vector<std::uint8_t> const& bytes) {
  if (overflowed_ || bytes.empty()) return;
  if (Waiting() + bytes.size() > maxWaiting_) {
    overflowed_ = true;
    // The peer will never see a gap in its stream: nothing more is sent.
    NotifyOverflow(Waiting());
    return;
  }
  if (!writingBuffer_.empty()) {
    pendingBuffer_.insert(pendingBuffer_.end(), bytes.begin(), bytes.end());
    return;
  }
  writingBuffer_ = bytes;
  OnWrite({}, 0);
}

void TcpConnection::OnWrite(std::error_code const& error, std::size_t n) {
  if (error && !socket_->is_open()) {
    writeOffset_ = 0;
    writingBuffer_.clear();
    pendingBuffer_.clear();
    return;
  }
  if (error && n == 0) {
    if (++writeErrorsInRow_ >= kMaxErrorsInRow) {
      Close();
      OnWrite(asio::error::bad_descriptor, 0);
      return;
    }
  } else {
    writeErrorsInRow_ = 0;
  }
  std::size_t const offset = writeOffset_ + n;
  if (offset < writingBuffer_.size()) {
    writeOffset_ = offset;
    // A socket with room takes the bytes here: no completion to run and no
    // extra turn of the loop for each answer. What it does not take (or an
    // error) goes the asynchronous way.
    std::error_code ignored;
    std::size_t const now =
        socket_->write_some(asio::buffer(writingBuffer_.data() + offset, writingBuffer_.size() - offset), ignored);
    if (now > 0) {
      OnWrite({}, now);
      return;
    }
    socket_->async_write_some(
        asio::buffer(writingBuffer_.data() + offset, writingBuffer_.size() - offset),
        [this, token = std::weak_ptr<char>(aliveToken_)](std::error_code const& e, std::size_t written) {
          if (!token.expired()) OnWrite(e, written);
        });
    return;
  }
  writeOffset_ = 0;
  writingBuffer_.clear();
  if (!pendingBuffer_.empty()) {
    writingBuffer_.swap(pendingBuffer_);
    OnWrite({}, 0);
  }
}

void TcpConnection::Close() {
  std::error_code ignored;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
  if (ignored == asio::error::would_block) {
    socket_->non_blocking(false, ignored);
    socket_->close(ignored);
  }
}

std::string TcpConnection::GetPeerName() {
  if (peerName_.empty()) {
    std::error_code error;
    auto const endpoint = socket_->remote_endpoint(error);
    if (error) return "tcp://";
    peerName_ = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }
  return "tcp://" + peerName_;
}

}  // namespace qorv
