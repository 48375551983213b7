/*
 * Binds the frame-layer link to one controller connection object. The constructor first resolves
 * the setup service's handles, which can throw before any base or handler exists. It then builds a
 * GATT port that notifies on the read characteristic and arms cancellable asio timers, and
 * registers handlers for both characteristics and both CCCDs. Each handler forwards to Proto() and
 * answers through the connection's GATT server. Every answer's completion reaches OnAnswered
 * through a callable tied to alive_. State changes feed OnLinkState, and only the opened state
 * requests the phone's address.
 */
#include "link/tavric_connection.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <sstream>

#include "qorv/tie.h"

namespace qorv {

namespace {

using gatt_proto = tavric::error::gatt_proto;

// Adapts a controller registration to Link::Impl: unlinking releases it, and IsLinked reports
// whether it is still active.
class TavricLinkImpl : public Link::Impl {
public:
  explicit TavricLinkImpl(tavric::utils::link link) : link_(std::move(link)) {}
  void Unlink() override { link_.release(); }
  bool IsLinked() const override { return link_.active(); }

private:
  tavric::utils::link link_;
};

// A wait that is cancelled, not just muted, when its link is released, so
// that a stopping daemon does not wait for the timer to expire.
class TimerLinkImpl : public Link::Impl, public std::enable_shared_from_this<TimerLinkImpl> {
public:
  // fn_ doubles as the link state: a non-empty fn_ means linked, so IsLinked needs no separate
  // flag.
  TimerLinkImpl(asio::io_context& io, std::function<void()> fn) : timer_(io), fn_(std::move(fn)) {}
  // Must be called on an object owned by a shared_ptr, because shared_from_this throws otherwise.
  // The captured self keeps the timer alive until its wait completes, even after the caller's Link
  // is dropped.
  void Start(std::chrono::milliseconds delay) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](std::error_code const& ec) {
      // A cancelled wait arrives with an error code, and an already unlinked or fired timer has an
      // empty fn_; both return without calling.
      if (ec || !self->fn_) return;
      // The callable is taken out before it runs, so IsLinked is already false inside it and it
      // can run at most once.
      std::function<void()> fn = std::move(self->fn_);
      self->fn_ = nullptr;
      fn();
    });
  }
  void Unlink() override {
    // fn_ is emptied before the cancel, so a completion already queued without an error still
    // stops at the emptiness check; the callable's captures are destroyed when the local goes out
    // of scope.
    std::function<void()> dropped = std::move(fn_);
    fn_ = nullptr;
    timer_.cancel();
  }
  bool IsLinked() const override { return fn_ != nullptr; }

private:
  asio::steady_timer timer_;
  std::function<void()> fn_;
};

class TavricGattPort : public BleGattPort {
public:
  TavricGattPort(std::shared_ptr<asio::io_context> io, std::shared_ptr<tavric::bt_ctrl::connection const> conn,
                 unsigned read_handle)
      : io_(std::move(io)), conn_(std::move(conn)), read_handle_(read_handle) {}

  unsigned GetMtu() const override { return conn_->get_mtu(); }

  Link Notify(bool indicate, Bytes const& chunk, std::function<void(std::error_code const&)> done) override {
    // Every notification goes out on the read characteristic's handle; `done` receives the
    // controller's completion.
    return FromTavricLink(conn_->get_gatts().send_notify_on_characteristic_value_change(read_handle_, indicate, chunk, done));
  }

  Link StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // Created through make_shared because Start calls shared_from_this.
    auto impl = std::make_shared<TimerLinkImpl>(*io_, std::move(fn));
    impl->Start(delay);
    return Link(impl);
  }

  bool IsRoutineFailure(std::error_code const& ec) const override {
    using state = tavric::bt_ctrl::connection::state;
    // Any error counts as routine once the connection has left the opened state, as well as an
    // aborted operation in any state.
    return ec == tavric::error::bt_ctrl::operation_aborted || conn_->get_state() != state::opened;
  }

private:
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<tavric::bt_ctrl::connection const> conn_;
  unsigned read_handle_;
};

BleConnection::Options WithDefaults(BleConnection::Options options) {
  // An empty key means the built-in initial link key.
  if (options.initial_key.empty()) options.initial_key = BuiltinInitialLinkKey();
  return options;
}

}  // namespace

Link FromTavricLink(tavric::utils::link link) { return Link(std::make_shared<TavricLinkImpl>(std::move(link))); }

// Streaming a void pointer prints its address, so the identity differs for each live connection
// object.
std::string ConnectionIdentity(void const* object) {
  std::ostringstream text;
  text << object;
  return text.str();
}

// Delegates so that FindSetupService runs before the base class is built; if it throws, no port is
// made and no handler is registered.
TavricBleConnection::TavricBleConnection(std::shared_ptr<asio::io_context> io, std::shared_ptr<connection const> conn,
                                         tavric::gatt::service const& service, std::function<void()> on_close,
                                         Options options)
    : TavricBleConnection(std::move(io), conn, FindSetupService(service), std::move(on_close), std::move(options)) {}

// The base class receives the port and the read characteristic's settings before conn_ and
// handles_ are set, so the base class cannot use them.
TavricBleConnection::TavricBleConnection(std::shared_ptr<asio::io_context> io, std::shared_ptr<connection const> conn,
                                         SetupServiceHandles const& handles, std::function<void()> on_close,
                                         Options options)
    : BleConnection(std::make_shared<TavricGattPort>(std::move(io), conn, handles.read), handles.read_characteristic,
                    ConnectionIdentity(conn.get()), std::move(on_close), WithDefaults(std::move(options))),
      conn_(std::move(conn)), handles_(handles) {
  // Handlers are in place before any state reaches the link, so a phone's first request after
  // opening finds them.
  RegisterGattHandlers();
  state_link_ = conn_->notify_on_state_change([this](connection::state s) { OnState(s); });
  // Applies the current state at once, so a connection that is already open is handled without
  // waiting for a change.
  OnState(conn_->get_state());
}

TavricBleConnection::~TavricBleConnection() = default;

void TavricBleConnection::RegisterGattHandlers() {
  auto& gatts = conn_->get_gatts();
  // Every answer's completion shares this callable, tied to alive_.
  auto const answered = TieMember(&TavricBleConnection::OnAnswered, this, alive_);
  using Answer = std::pair<int, Bytes>;
  // Turns an offset-to-(status, value) function into the controller's descriptor read handler; the
  // int status is cast to the GATT protocol code.
  auto descriptor_read = [&gatts, answered](std::function<Answer(std::size_t)> read) {
    return [&gatts, answered, read](unsigned handle, unsigned offset) {
      auto const [status, value] = read(offset);
      gatts.respond_on_descriptor_value_read(handle, value, static_cast<gatt_proto>(status), answered);
    };
  };
  // Same for descriptor writes; only a status goes back.
  auto descriptor_write = [&gatts, answered](std::function<int(Bytes const&, std::size_t)> write) {
    return [&gatts, answered, write](unsigned handle, Bytes const& data, unsigned offset) {
      int const status = write(data, offset);
      gatts.respond_on_descriptor_value_write(handle, static_cast<gatt_proto>(status), answered);
    };
  };

  gatt_links_.emplace_back(gatts.set_characteristic_value_read_handler(
      handles_.read, [this, &gatts, answered](unsigned handle, unsigned offset) {
        // Both the status and the value come from the frame layer; the offset is passed through
        // unchanged.
        auto const [status, value] = Proto().OnCharacteristicRead(offset);
        gatts.respond_on_characteristic_value_read(handle, value, static_cast<gatt_proto>(status), answered);
      }));
  gatt_links_.emplace_back(gatts.set_characteristic_value_write_handler(
      handles_.write, [this, &gatts, answered](unsigned handle, Bytes const& data, unsigned, bool respond) {
        // Refused input closes the link; the write itself always succeeds.
        Proto().OnCharacteristicWrite(data);
        // Answers only when the controller asks for a response to the write.
        if (respond) gatts.respond_on_characteristic_value_write(handle, gatt_proto::success, answered);
      }));
  // Each CCCD gets its own read and write handler, chosen by its handle.
  gatt_links_.emplace_back(gatts.set_descriptor_value_read_handler(
      handles_.read_cccd, descriptor_read([this](std::size_t offset) { return Proto().OnReadCccdRead(offset); })));
  gatt_links_.emplace_back(gatts.set_descriptor_value_read_handler(
      handles_.write_cccd, descriptor_read([this](std::size_t offset) { return Proto().OnWriteCccdRead(offset); })));
  gatt_links_.emplace_back(gatts.set_descriptor_value_write_handler(
      handles_.read_cccd, descriptor_write([this](Bytes const& data, std::size_t offset) {
        return Proto().OnReadCccdWrite(data, offset);
      })));
  gatt_links_.emplace_back(gatts.set_descriptor_value_write_handler(
      handles_.write_cccd, descriptor_write([this](Bytes const& data, std::size_t offset) {
        return Proto().OnWriteCccdWrite(data, offset);
      })));
}

void TavricBleConnection::OnState(connection::state state) {
  // The cast assumes that LinkState and the controller's state enum have the same numeric values.
  OnLinkState(static_cast<LinkState>(state));
  if (state == connection::state::opened) {
    // The address is requested only once opened; the reply also carries the connection's direction
    // as text, and any error is passed on.
    address_link_ = conn_->get_address([this](tavric::bt_ctrl::address const& address, std::error_code const& ec) {
      OnAddress(address.to_string(), connection::to_string(conn_->get_direction()), ec);
    });
  } else if (state == connection::state::closing || state == connection::state::closed) {
    // Releasing the request drops a lookup that is still pending, so its reply never reaches a
    // closing link.
    address_link_.release();
  }
}

void TavricBleConnection::OnAnswered(std::error_code const& ec) {
  // Only failed answers are reported; success needs no action.
  if (ec) Proto().OnFailure(ec);
}

}  // namespace qorv
