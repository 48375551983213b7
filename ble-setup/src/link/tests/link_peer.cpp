// One setup link and its API session driven through stdin/stdout, standing in
// for the controller connection, so that a phone written in another language
// can speak the frames, the key agreement and the API to the real code.
//
// Commands, one a line:          Answers:
//   open <mtu>                     state <n>            (each state change)
//   close                          notify <0|1> <hex>   (a chunk sent to the phone)
//   write <hex>                    closed               (the link asked to close)
//   cccd <r|w> <offset> <hex|->    cccd <error>
//   cccd-read <r|w> <offset>       value <error> <hex|->
//   read <offset>                  value <error> <hex|->
//   confirm [error]                (completes the oldest notification)
//   autoconfirm <0|1>
//   advance <ms>                   (moves the session's clock forward)
// Options: --key-deadline-ms N, --notify-deadline-ms N, --max-queued-bytes N;
// for the handshake --credentials-exe PATH, --pin-file PATH (default none:
// PINs stay in memory), --use-start-key 0|1, --nonce-start N; for the
// session's commands --max-processes N, --allow RE, --block RE (each may
// repeat), and --active 1, which puts the session in the active state as
// soon as the key agreement is done (for tests that do not look at
// authentication).

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>

#include <cstdio>
#include <deque>
#include <iostream>
#include <sstream>

#include "api/api_active.h"
#include "api/api_wrox4_if.h"
#include "link/ble_connection.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(Bytes const& b) {
  if (b.empty()) return "-";
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

Bytes Unhex(std::string const& text) {
  if (text == "-") return {};
  if (text.size() % 2) throw std::runtime_error("odd hex [" + text + "]");
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void Say(std::string const& line) {
  std::cout << line << std::endl;
}

class StdioPort : public qorv::BleGattPort {
public:
  explicit StdioPort(asio::io_context& io) : io_(io) {}
  unsigned GetMtu() const override { return mtu; }
  qorv::Link Notify(bool indicate, Bytes const& chunk, std::function<void(std::error_code const&)> done) override {
    Say("notify " + std::to_string(indicate ? 1 : 0) + " " + Hex(chunk));
    auto [callback, link] = qorv::LinkHandler(std::move(done), true);
    if (auto_confirm) {
      asio::post(io_, [callback = callback] { callback({}); });
    } else {
      pending.push_back(callback);
    }
    return link;
  }
  qorv::Link StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    auto [callback, link] = qorv::LinkHandler(std::move(fn), true);
    timer->async_wait([timer, callback = callback](std::error_code const& ec) {
      if (!ec) callback();
    });
    return link;
  }
  bool IsRoutineFailure(std::error_code const& ec) const override {
    return closing || ec == std::errc::operation_canceled;
  }

  unsigned mtu = 23;
  bool auto_confirm = true;
  bool closing = false;
  std::deque<std::function<void(std::error_code)>> pending;

private:
  asio::io_context& io_;
};

class Peer {
public:
  Peer(std::shared_ptr<asio::io_context> io, qorv::BleConnection::Options options,
       qorv::ApiWrox4If::Commands commands, qorv::HandshakeSettings handshake, bool active)
      : io_(io), port_(std::make_shared<StdioPort>(*io)), input_(*io, ::dup(STDIN_FILENO)) {
    link_ = std::make_shared<qorv::BleConnection>(port_, qorv::BleReadCharacteristic{true, true}, "0x5150",
                                                  [this] { OnClose(); }, options);
    state_link_ = link_->OnStateChanged([](qorv::Connection::State s) { Say("state " + std::to_string(int(s))); });
    api_ = std::make_unique<qorv::ApiWrox4If>(io, link_, qorv::ApiWrox4If::Limits{}, std::move(commands),
                                              std::move(handshake));
    if (active) {
      // Runs after the session's own handler has started the handshake.
      active_link_ = link_->OnStateChanged([this](qorv::Connection::State s) {
        if (s == qorv::Connection::State::Connected) api_->SwitchState<qorv::ApiWrox4If::ActiveState>();
      });
    }
    Read();
  }

private:
  // Like the controller: closing a link that is not open does nothing.
  void OnClose() {
    if (!open_ || closing_posted_) return;
    Say("closed");
    closing_posted_ = true;
    asio::post(*io_, [this] {
      open_ = false;
      port_->closing = true;
      link_->OnLinkState(qorv::BleConnection::LinkState::Closing);
      link_->OnLinkState(qorv::BleConnection::LinkState::Closed);
      port_->pending.clear();
      port_->closing = false;
      closing_posted_ = false;
    });
  }

  void Read() {
    asio::async_read_until(input_, buffer_, '\n', [this](std::error_code const& ec, std::size_t) {
      if (ec) {
        api_.reset();
        link_.reset();
        io_->stop();
        return;
      }
      std::istream in(&buffer_);
      std::string line;
      std::getline(in, line);
      try {
        Run(line);
      } catch (std::exception const& e) {
        Say(std::string("bad-command ") + e.what());
      }
      Read();
    });
  }

  void Run(std::string const& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    auto& proto = link_->Proto();
    if (verb == "open") {
      words >> port_->mtu;
      open_ = true;
      link_->OnLinkState(qorv::BleConnection::LinkState::Opened);
    } else if (verb == "close") {
      OnClose();
    } else if (verb == "write") {
      std::string hex;
      words >> hex;
      proto.OnCharacteristicWrite(Unhex(hex));
    } else if (verb == "cccd" || verb == "cccd-read") {
      std::string which, hex;
      std::size_t offset = 0;
      words >> which >> offset;
      if (verb == "cccd") {
        words >> hex;
        int const rc = which == "r" ? proto.OnReadCccdWrite(Unhex(hex), offset)
                                    : proto.OnWriteCccdWrite(Unhex(hex), offset);
        Say("cccd " + std::to_string(rc));
      } else {
        auto const [rc, value] = which == "r" ? proto.OnReadCccdRead(offset) : proto.OnWriteCccdRead(offset);
        Say("value " + std::to_string(rc) + " " + Hex(value));
      }
    } else if (verb == "read") {
      std::size_t offset = 0;
      words >> offset;
      auto const [rc, value] = proto.OnCharacteristicRead(offset);
      Say("value " + std::to_string(rc) + " " + Hex(value));
    } else if (verb == "confirm") {
      int err = 0;
      words >> err;
      if (port_->pending.empty()) throw std::runtime_error("nothing in flight");
      auto done = std::move(port_->pending.front());
      port_->pending.pop_front();
      done(err ? std::make_error_code(static_cast<std::errc>(err)) : std::error_code());
    } else if (verb == "autoconfirm") {
      words >> port_->auto_confirm;
    } else if (verb == "advance") {
      long long ms = 0;
      words >> ms;
      qorv::SetupClock::Advance(*io_, std::chrono::milliseconds(ms));
    } else {
      throw std::runtime_error("unknown verb [" + verb + "]");
    }
  }

  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<StdioPort> port_;
  std::shared_ptr<qorv::BleConnection> link_;
  qorv::ScopedLink state_link_;
  std::unique_ptr<qorv::ApiWrox4If> api_;
  qorv::ScopedLink active_link_;
  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
  bool closing_posted_ = false;
  bool open_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  qorv::BleConnection::Options options;
  qorv::ApiWrox4If::Commands commands;
  bool active = false;
  qorv::HandshakeSettings handshake;
  // The system state file only when asked for (in a private mount namespace).
  qorv::PinBoard::Options pins{""};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const name = argv[i];
    if (name == "--allow" || name == "--block") {
      (name == "--allow" ? commands.allow : commands.block).emplace_back(argv[i + 1], std::regex::extended);
      continue;
    }
    if (name == "--credentials-exe") {
      handshake.credentials_exe = argv[i + 1];
      continue;
    }
    if (name == "--pin-file") {
      pins.path = argv[i + 1];
      continue;
    }
    unsigned long const value = std::stoul(argv[i + 1]);
    if (name == "--active") {
      active = value != 0;
    } else if (name == "--max-processes") {
      commands.max_processes = static_cast<unsigned>(value);
    } else if (name == "--use-start-key") {
      handshake.use_start_key_for_secret = value != 0;
    } else if (name == "--nonce-start") {
      handshake.nonce_start = static_cast<std::uint32_t>(value);
    } else if (name == "--key-deadline-ms") {
      options.key_agreement_deadline = std::chrono::milliseconds(value);
    } else if (name == "--notify-deadline-ms") {
      options.notify_deadline = std::chrono::milliseconds(value);
    } else if (name == "--max-queued-bytes") {
      options.max_queued_bytes = value;
    } else {
      std::cerr << "unknown option " << name << std::endl;
      return 2;
    }
  }
  handshake.pins = std::make_shared<qorv::PinBoard>(pins);
  auto io = std::make_shared<asio::io_context>();
  Peer peer(io, options, std::move(commands), std::move(handshake), active);
  io->run();
  return 0;
}
