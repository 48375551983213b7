/*
 * Test doubles for the controller client, driven entirely by the test. FakeCtrl owns a
 * FakeDatabase and creates FakeConnection and FakeAdvertiser objects on request, and each
 * connection carries a FakeConnGatts. Requests from the server are recorded in public containers
 * and counters. Each one is either completed by posting to the io_context or held until the test
 * calls AnswerStart, AnswerReset, Answer or Confirm. The test plays the phone and the controller
 * by calling SetState, Open, Drop and ReadChar/WriteChar and friends, which reach the handlers the
 * server registered. Posted completions only run when the test runs the io_context, so each answer
 * arrives on a later turn.
 */
#pragma once
// A controller client scripted by the test: the controller object, its
// connection and advertiser objects and GATT server databases keep what is
// asked of them and answer when the test says so (or at once, on a later
// turn of the loop, in automatic mode), as the library does.

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavric/bt_ctrl.h"
#include "tavric/misc_links.h"

namespace qorv::testing {

using tavric::bt_ctrl;
using tavric::utils::link;
namespace misc = tavric::misc;
using Bytes = std::vector<std::uint8_t>;

// Overrides the server should never reach end in this call, so a stray call fails the test loudly.
// Being noreturn lets non-void overrides end here without a return statement.
[[noreturn]] inline void Unused() { throw std::logic_error("not used by the server"); }

// Handlers of one request kind of a connection's GATT server: exact handle
// first (the latest), then the filters (in order), then the default (latest).
template <class Handler>
class HandlerTable {
public:
  // One registration. handle is set only for exact-handle handlers and match only for filter
  // handlers; a default handler has neither. Entries are never erased, so active is the only thing
  // that retires one.
  struct Entry {
    std::optional<unsigned> handle;
    bt_ctrl::connection::gatts::filter match;
    Handler fn;
    bool active = true;
  };
  // The entry is shared between entries_ and the returned link, so releasing the link clears
  // active on the very entry that Find inspects, while the vector keeps it.
  link Add(std::optional<unsigned> handle, bt_ctrl::connection::gatts::filter match, Handler fn) {
    auto entry = std::make_shared<Entry>(Entry{handle, std::move(match), std::move(fn)});
    entries_.push_back(entry);
    // The link's implementation: release only marks the shared entry inactive, and active()
    // reports that flag.
    class registration : public link::impl {
    public:
      explicit registration(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
      void release() override { entry_->active = false; }
      bool active() const override { return entry_->active; }

    private:
      std::shared_ptr<Entry> entry_;
    };
    return misc::aggregate_adapter<link>(std::make_shared<registration>(entry));
  }
  // Three passes, skipping released entries: newest exact handle, then the oldest matching filter,
  // then the newest default. Example: added in order exact 5 (A), filter "h > 3" (B), default (C),
  // exact 5 (D). Find(5) gives D, Find(4) gives B, and Find(2) gives C. The result is nullptr when
  // nothing is active for the handle.
  Handler const* Find(unsigned handle) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if ((*it)->active && (*it)->handle == handle) return &(*it)->fn;
    // Filters are tried oldest first, unlike the other two passes, so an earlier filter wins when
    // two match.
    for (auto const& e : entries_)
      if (e->active && !e->handle && e->match && e->match(handle)) return &e->fn;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if ((*it)->active && !(*it)->handle && !(*it)->match) return &(*it)->fn;
    return nullptr;
  }
  // The bool adds as 0 or 1, so the result counts the registrations the server has not yet
  // released.
  std::size_t ActiveCount() const {
    std::size_t n = 0;
    for (auto const& e : entries_) n += e->active;
    return n;
  }

private:
  std::vector<std::shared_ptr<Entry>> entries_;
};

class FakeConnGatts : public bt_ctrl::connection::gatts {
public:
  // A response the server sent to a phone request. done stays null because Respond posts the
  // completion itself.
  struct Answer {
    std::string kind;  // "char-read", "desc-read", "char-write", "desc-write"
    unsigned handle;
    Bytes value;
    tavric::error::gatt_proto status;
    callback done;
  };
  // A notification or indication sent by the server. It stays pending until the test calls
  // Confirm.
  struct Notification {
    unsigned handle;
    bool indicate;
    Bytes value;
    callback done;
  };

  explicit FakeConnGatts(asio::io_context& io) : io_(io) {}

  // The phone's requests; false when nothing handles them.
  bool ReadChar(unsigned handle, unsigned offset) { return Call(char_read_, handle, handle, offset); }
  // Each of these is false when no active read, write, filter or default handler covers the
  // handle, so tests can check that nothing was registered for it.
  bool ReadDesc(unsigned handle, unsigned offset) { return Call(desc_read_, handle, handle, offset); }
  // The char-write handler gets the handle, the data, offset 0 and the respond flag exactly as
  // given.
  bool WriteChar(unsigned handle, Bytes const& data, bool respond) {
    return Call(char_write_, handle, handle, data, 0u, respond);
  }
  // The descriptor write handler gets an offset but no respond flag.
  bool WriteDesc(unsigned handle, Bytes const& data, unsigned offset = 0) {
    return Call(desc_write_, handle, handle, data, offset);
  }
  // Completes the oldest notification.
  Notification Confirm(std::error_code ec = {}) {
    // A notification must be pending; the oldest is taken first, matching the order the server
    // sent them.
    Notification n = std::move(notifications.front());
    notifications.pop_front();
    // The entry is popped before its callback runs, so a callback that sends another notification
    // appends behind the others and cannot see this one again.
    auto done = std::move(n.done);
    done(ec);
    return n;
  }
  // Sums the active registrations over all four request kinds. A test can check this drops back
  // after the server releases its links.
  std::size_t HandlerCount() const {
    return char_read_.ActiveCount() + desc_read_.ActiveCount() + char_write_.ActiveCount() +
           desc_write_.ActiveCount();
  }

  // Responses in the order the server made them, appended by Respond.
  std::deque<Answer> answers;
  std::deque<Notification> notifications;
  // Completion given to every answer (posted).
  std::error_code answer_result;

  // Unlike responses, nothing is posted here. The wrapped callback waits in notifications until
  // Confirm, and the link is handed back to the server.
  link send_notify_on_characteristic_value_change(unsigned handle, bool indicate, Bytes const& value,
                                                  callback const& done) override {
    auto [cb, l] = misc::link_handler(done, true);
    notifications.push_back({handle, indicate, value, cb});
    return l;
  }
  // Read responses carry a value and a status; the write responses below record an empty value.
  link respond_on_characteristic_value_read(unsigned handle, Bytes const& value, tavric::error::gatt_proto status,
                                            callback const& done) override {
    return Respond("char-read", handle, value, status, done);
  }
  link respond_on_descriptor_value_read(unsigned handle, Bytes const& value, tavric::error::gatt_proto status,
                                        callback const& done) override {
    return Respond("desc-read", handle, value, status, done);
  }
  link respond_on_characteristic_value_write(unsigned handle, tavric::error::gatt_proto status,
                                             callback const& done) override {
    return Respond("char-write", handle, {}, status, done);
  }
  link respond_on_descriptor_value_write(unsigned handle, tavric::error::gatt_proto status,
                                         callback const& done) override {
    return Respond("desc-write", handle, {}, status, done);
  }
  // Exact-handle registrations pass no filter, so Find's first pass picks them.
  link set_characteristic_value_read_handler(unsigned h, read_handler const& fn) override {
    return char_read_.Add(h, nullptr, fn);
  }
  link set_descriptor_value_read_handler(unsigned h, read_handler const& fn) override {
    return desc_read_.Add(h, nullptr, fn);
  }
  link set_characteristic_value_write_handler(unsigned h, char_write_handler const& fn) override {
    return char_write_.Add(h, nullptr, fn);
  }
  link set_descriptor_value_write_handler(unsigned h, desc_write_handler const& fn) override {
    return desc_write_.Add(h, nullptr, fn);
  }
  // Filter registrations have no handle; Find consults them only after no exact handle matched.
  link set_characteristic_value_read_handler(filter const& m, read_handler const& fn) override {
    return char_read_.Add(std::nullopt, m, fn);
  }
  link set_descriptor_value_read_handler(filter const& m, read_handler const& fn) override {
    return desc_read_.Add(std::nullopt, m, fn);
  }
  link set_characteristic_value_write_handler(filter const& m, char_write_handler const& fn) override {
    return char_write_.Add(std::nullopt, m, fn);
  }
  link set_descriptor_value_write_handler(filter const& m, desc_write_handler const& fn) override {
    return desc_write_.Add(std::nullopt, m, fn);
  }
  // Default registrations have neither a handle nor a filter and serve as the last resort in Find.
  link set_characteristic_value_read_handler(read_handler const& fn) override {
    return char_read_.Add(std::nullopt, nullptr, fn);
  }
  link set_descriptor_value_read_handler(read_handler const& fn) override {
    return desc_read_.Add(std::nullopt, nullptr, fn);
  }
  link set_characteristic_value_write_handler(char_write_handler const& fn) override {
    return char_write_.Add(std::nullopt, nullptr, fn);
  }
  link set_descriptor_value_write_handler(desc_write_handler const& fn) override {
    return desc_write_.Add(std::nullopt, nullptr, fn);
  }

private:
  template <class Table, class... A>
  bool Call(Table const& table, unsigned handle, A&&... args) {
    auto const* fn = table.Find(handle);
    if (!fn) return false;
    auto copy = *fn;
    copy(std::forward<A>(args)...);
    return true;
  }
  // Records the answer, then posts the completion so it runs on a later turn of the io_context,
  // never inside the server's own call.
  link Respond(std::string kind, unsigned handle, Bytes const& value, tavric::error::gatt_proto status,
               callback const& done) {
    auto [cb, l] = misc::link_handler(done, true);
    answers.push_back({std::move(kind), handle, value, status, nullptr});
    // answer_result is captured now, not when the posted completion runs.
    asio::post(io_, [cb = cb, ec = answer_result] { cb(ec); });
    return l;
  }

  asio::io_context& io_;
  HandlerTable<read_handler> char_read_;
  HandlerTable<read_handler> desc_read_;
  HandlerTable<char_write_handler> char_write_;
  HandlerTable<desc_write_handler> desc_write_;
};

class FakeConnection : public bt_ctrl::connection {
public:
  // The connection's GATT server shares the io_context, so its posted answers interleave with the
  // connection's own.
  explicit FakeConnection(asio::io_context& io) : io_(io), gatts_(io) {}

  // Moves to `s` and tells the subscribers, as the library does on an event.
  void SetState(state s) {
    // The state is stored before the signal fires, so subscribers calling get_state see the new
    // value.
    state_ = s;
    states_(s);
  }
  // A phone connects / leaves.
  void Open(std::uint16_t mtu) {
    // The MTU is set before the opened notification, so subscribers that read get_mtu see the
    // phone's value.
    mtu_ = mtu;
    SetState(state::opened);
  }
  void Drop() {
    // Subscribers see two notifications, closing and then closed, as for a real disconnect.
    SetState(state::closing);
    SetState(state::closed);
  }
  // Returns a mutable reference from a const method because gatts_ is declared mutable; it is the
  // same object get_gatts returns.
  FakeConnGatts& Gatts() const { return gatts_; }

  // Counts every close, including those that never complete.
  int close_calls = 0;
  // The library's close: the link goes closing, then closed, on later turns.
  bool close_completes = true;
  // Fixed address handed out by get_address; a test may change it before the call.
  bt_ctrl::address address{bt_ctrl::addr_type::public_, tavric::utils::mac_address("11:22:33:44:55:66")};

  state get_state() const override { return state_; }
  std::uint16_t get_mtu() const override { return mtu_; }
  direction get_direction() const override { return direction::incoming; }
  close_reason get_close_reason() const override { return close_reason::unknown; }
  link notify_on_state_change(std::function<void(state)> const& handler) const override {
    return states_.connect(handler);
  }
  // These subscriptions return an empty link and never fire.
  link notify_on_mtu_change(std::function<void(std::uint16_t)> const&) const override { return {}; }
  link notify_on_phy_change(std::function<void(bt_ctrl::phy)> const&) const override { return {}; }
  link notify_on_params_change(
      std::function<void(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t)> const&) const override {
    return {};
  }
  link connect(bt_ctrl::address const&, bt_ctrl::phy, bt_ctrl::reservation_ptr const&,
               std::function<void(std::chrono::seconds const&, std::error_code const&)> const&) override {
    Unused();
  }
  link listen(bt_ctrl::reservation_ptr const&, bt_ctrl::advertiser&, bt_ctrl::address const&, bt_ctrl::phy,
              std::set<std::uint8_t>, std::optional<std::int8_t>, std::uint16_t, bt_ctrl::adv_data const&,
              std::optional<bt_ctrl::adv_data> const&, bt_ctrl::reservation_ptr const&,
              std::function<void(std::chrono::seconds const&, std::chrono::seconds const&,
                                 std::error_code const&)> const&) override {
    Unused();
  }
  // Completion is posted only from opened, opening or pending. From closed or closing, nothing is
  // posted and done is never called.
  link close(callback const& done) override {
    ++close_calls;
    auto [cb, l] = misc::link_handler(done, true);
    if (close_completes && (state_ == state::opened || state_ == state::opening || state_ == state::pending)) {
      // Captures this, so the connection must outlive the posted work. If the test already dropped
      // the link before this turn, done completes without a second closing/closed pair.
      asio::post(io_, [this, cb = cb] {
        if (state_ == state::closed) return cb({});
        Drop();
        cb({});
      });
    }
    return l;
  }
  link set_reservation(bt_ctrl::reservation_ptr const&, callback const&) override { Unused(); }
  link get_address(std::function<void(bt_ctrl::address const&, std::error_code const&)> const& done) const override {
    auto [cb, l] = misc::link_handler(done, true);
    // The address is copied when the request is made, so later edits to address do not reach this
    // answer.
    asio::post(io_, [cb = cb, a = address] { cb(a, {}); });
    return l;
  }
  link get_signal(std::function<void(bt_ctrl::signal const&, std::error_code const&)> const&) const override {
    Unused();
  }
  link set_phy(bt_ctrl::phy, callback const&) override { Unused(); }
  link get_phy(std::function<void(bt_ctrl::phy, std::error_code const&)> const&) const override { Unused(); }
  link set_params(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, callback const&) override { Unused(); }
  link get_params(params_callback const&) const override { Unused(); }
  link set_latency(bool, callback const&) override { Unused(); }
  link get_latency(std::function<void(bool, std::error_code const&)> const&) const override { Unused(); }
  gattc const& get_gattc() const override { Unused(); }
  gattc& get_gattc() override { Unused(); }
  gatts& get_gatts() const override { return gatts_; }

private:
  asio::io_context& io_;
  // A new connection starts closed with the 23-byte default MTU until the test calls Open.
  state state_ = state::closed;
  std::uint16_t mtu_ = 23;
  mutable misc::signal<void, state> states_;
  mutable FakeConnGatts gatts_;
};

// Starts are held until AnswerStart. set_data answers inside the call, and stop never answers.
class FakeAdvertiser : public bt_ctrl::advertiser {
public:
  using start_done =
      std::function<void(std::chrono::seconds const&, std::optional<std::chrono::seconds> const&, std::error_code const&)>;
  struct Start {
    bt_ctrl::connection* conn;
    bt_ctrl::adv_data data;
    start_done done;
  };

  void SetState(state s) {
    state_ = s;
    states_(s);
  }
  // Answers the oldest start.
  void AnswerStart(std::error_code ec = {}) {
    // A start must be pending; starts are answered oldest first.
    auto s = std::move(starts.front());
    starts.pop_front();
    // The connection object handed over waits for a phone.
    if (!ec && s.conn) static_cast<FakeConnection*>(s.conn)->SetState(bt_ctrl::connection::state::pending);
    // On error, neither the connection nor the advertiser changes state. On success, the
    // connection is already pending when the advertiser's started notification goes out.
    if (!ec) SetState(state::started);
    // done always gets zero seconds and no second duration, with the error given by the test.
    s.done(std::chrono::seconds(0), std::nullopt, ec);
  }

  std::deque<Start> starts;
  int start_calls = 0;
  int stop_calls = 0;
  // One entry per set_data call, in order, whatever result it was given.
  std::vector<bt_ctrl::adv_data> data_sets;
  // Handed to every set_data callback.
  std::error_code set_data_result;

  state get_state() const override { return state_; }
  stop_reason get_stop_reason() const override { return stop_reason::unknown; }
  link notify_on_state_change(std::function<void(state)> const& handler) const override {
    return states_.connect(handler);
  }
  link notify_on_data_change(
      std::function<void(bt_ctrl::adv_data const&, std::optional<bt_ctrl::adv_data> const&)> const&) const override {
    return {};
  }
  link start(bt_ctrl::address const&, bt_ctrl::phy, std::set<std::uint8_t>, std::optional<std::int8_t>,
             std::uint16_t, bt_ctrl::adv_data const& data, std::optional<bt_ctrl::adv_data> const&,
             bt_ctrl::reservation_ptr const&, bt_ctrl::connection* conn, bt_ctrl::reservation_ptr const&,
             start_done const& done) override {
    ++start_calls;
    auto [cb, l] = misc::link_handler(done, true);
    // The connection pointer is kept for AnswerStart, which sets the connection pending on
    // success.
    starts.push_back({conn, data, cb});
    return l;
  }
  link stop(callback const&) override {
    // Only counts. The callback is never called and the state stays as it is; the test moves it
    // with SetState.
    ++stop_calls;
    return {};
  }
  link set_reservation(bt_ctrl::reservation_ptr const&, bt_ctrl::reservation_ptr const&, callback const&) override {
    Unused();
  }
  link set_data(bt_ctrl::adv_data const& data, std::optional<bt_ctrl::adv_data> const&,
                callback const& done) override {
    data_sets.push_back(data);
    // Runs on the caller's stack before set_data returns, unlike the posted completions elsewhere
    // in this file.
    done(set_data_result);
    return {};
  }
  link get_data(std::function<void(bt_ctrl::adv_data const&, std::optional<bt_ctrl::adv_data> const&,
                                   std::error_code const&)> const&) const override {
    Unused();
  }
  link get_address(std::function<void(bt_ctrl::address const&, std::error_code const&)> const&) const override {
    Unused();
  }
  link get_connection(std::function<void(std::shared_ptr<bt_ctrl::connection const> const&,
                                         std::error_code const&)> const&) const override {
    Unused();
  }
  link get_interval(std::function<void(std::uint16_t, std::error_code const&)> const&) const override { Unused(); }
  link get_tx_power(std::function<void(std::int8_t, std::error_code const&)> const&) const override { Unused(); }
  link get_channel_map(std::function<void(std::set<std::uint8_t> const&, std::error_code const&)> const&)
      const override {
    Unused();
  }
  link get_phy(std::function<void(bt_ctrl::phy, std::error_code const&)> const&) const override { Unused(); }

private:
  // A new advertiser starts stopped; only AnswerStart or SetState moves it.
  state state_ = state::stopped;
  mutable misc::signal<void, state> states_;
};

// The controller's GATT server database: handles from 1 up, answers posted.
class FakeDatabase : public bt_ctrl::gatts {
public:
  // One request to the database. flag is the enabled argument for add_service and enable_service
  // and false otherwise. parent is 0 for add_service, the service handle for a characteristic, the
  // characteristic handle for a descriptor and the target for del_service and enable_service,
  // whose uuid is empty.
  struct Call {
    std::string kind;  // "add_service", "add_characteristic", "add_descriptor", "enable_service", "del_service"
    std::string uuid;
    unsigned parent;
    bool flag;
    handle_callback done;
  };
  explicit FakeDatabase(asio::io_context& io) : io_(io) {}

  // Answers the oldest held call with a new handle or the error.
  void Answer(std::error_code ec = {}) {
    // Only held calls are answered here, which requires auto_answer to have been false when they
    // were made.
    Call c = std::move(held.front());
    held.pop_front();
    // A success takes the next number from last_handle; a failure gets 0 and takes none. Example:
    // success, success, failure, success yields 1, 2, 0, 3.
    c.done(ec ? 0 : ++last_handle, ec);
  }

  // Applies to calls made after it is changed. Calls already posted still complete.
  bool auto_answer = true;
  // Consumed by the next call of that kind.
  std::map<std::string, std::error_code> failures;
  // Every call is kept here with its callback, whether answered automatically, held or failed.
  std::vector<Call> calls;
  std::deque<Call> held;
  unsigned last_handle = 0;

  link sync(callback const&) override { Unused(); }
  tavric::gatt::profile const& get_profile() const override { return profile_; }
  link add_service(tavric::gatt::uuid const& id, bool enabled, std::optional<unsigned>,
                   handle_callback const& done) override {
    // Service and characteristic UUIDs are recorded with to_string(true) and descriptors with
    // to_string(false), so tests must compare in the matching form.
    return Record("add_service", id.to_string(true), 0, enabled, done);
  }
  link del_service(unsigned handle, callback const& done) override {
    // The handle callback is adapted by dropping its handle. On success a handle is still drawn
    // from last_handle, so later handles skip that number.
    return Record("del_service", "", handle, false, [done](unsigned, std::error_code const& ec) { done(ec); });
  }
  link add_service_reference(unsigned, unsigned, callback const&) override { Unused(); }
  link del_service_reference(unsigned, unsigned, callback const&) override { Unused(); }
  link enable_service(unsigned handle, bool enabled, callback const& done) override {
    return Record("enable_service", "", handle, enabled, [done](unsigned, std::error_code const& ec) { done(ec); });
  }
  link add_characteristic(tavric::gatt::uuid const& id, std::set<tavric::gatt::characteristic::property> const& props,
                          std::set<tavric::gatt::attribute_permission> const&, unsigned service,
                          handle_callback const& done) override {
    // Properties are stored before Record runs, so they stay even if the call fails. A second
    // characteristic with the same UUID overwrites them.
    properties[id.to_string(true)] = props;
    return Record("add_characteristic", id.to_string(true), service, false, done);
  }
  link del_characteristic(unsigned, callback const&) override { Unused(); }
  link add_descriptor(tavric::gatt::uuid const& id, std::set<tavric::gatt::attribute_permission> const&,
                      unsigned characteristic, handle_callback const& done) override {
    return Record("add_descriptor", id.to_string(false), characteristic, false, done);
  }
  link del_descriptor(unsigned, callback const&) override { Unused(); }
  link notify_on_updated(std::function<void(std::set<unsigned> const&)> const&) const override { Unused(); }

  std::map<std::string, std::set<tavric::gatt::characteristic::property>> properties;

private:
  // Order matters: the call is recorded first, then a scripted failure for its kind is taken, then
  // it is posted or held.
  link Record(std::string kind, std::string uuid, unsigned parent, bool flag, handle_callback const& done) {
    auto [cb, l] = misc::link_handler(done, true);
    // The same Call, including the wrapped callback, goes into calls and, when held, into held.
    Call c{kind, uuid, parent, flag, cb};
    calls.push_back(c);
    auto failure = failures.find(kind);
    std::error_code ec;
    if (failure != failures.end()) {
      ec = failure->second;
      failures.erase(failure);
    }
    // With auto_answer off, a scripted failure is still removed, but the held call's result comes
    // only from Answer's argument.
    if (auto_answer) {
      // The handle is drawn at call time, not when the posted completion runs, so handles follow
      // call order.
      unsigned const handle = ec ? 0 : ++last_handle;
      asio::post(io_, [cb = cb, handle, ec] { cb(handle, ec); });
    } else {
      held.push_back(c);
    }
    return l;
  }

  asio::io_context& io_;
  tavric::gatt::profile profile_;
};

class FakeCtrl : public bt_ctrl {
public:
  // db is built from the io argument rather than io_, which is declared after it.
  explicit FakeCtrl(asio::io_context& io) : db(io), io_(io) {}

  void SetState(state s) {
    // The state is stored before subscribers are told, as in the other fakes.
    state_ = s;
    states_(s);
  }
  // Completes the oldest reset; an exception of the completion goes to the
  // exception handler, as the library reports it.
  void AnswerReset(std::error_code ec) {
    // A reset must be pending; resets complete oldest first.
    auto done = std::move(reset_done.front());
    reset_done.pop_front();
    try {
      done(ec);
    } catch (...) {
      // exception_handler must have been set through set_exception_handler before a throwing
      // completion. Otherwise calling the empty std::function throws std::bad_function_call out of
      // AnswerReset.
      exception_handler("Failed response handler on reset");
    }
  }

  FakeDatabase db;
  // Every connection ever created stays here, in creation order, which keeps it alive for the
  // test.
  std::vector<std::shared_ptr<FakeConnection>> conns;
  // Only the latest advertiser; another create_advertiser replaces it.
  std::shared_ptr<FakeAdvertiser> adv;
  connection_queue queue;
  // queue and queue_result are both copied into each posted answer of get_connection_queue.
  std::error_code queue_result;
  capabilities caps;
  int resets = 0;
  int disables = 0;
  // Completions of resets not yet answered, oldest first.
  std::deque<callback> reset_done;
  std::function<void(std::string const&)> exception_handler;
  std::function<void(log_level, std::string const&)> log_handler;
  // Public so the test can announce an incoming connection; mutable so the const subscribe method
  // can connect to it.
  mutable misc::signal<void, std::shared_ptr<connection const> const&> new_connection;

  link set_log_handler(std::function<void(log_level, std::string const&)> const& handler,
                       std::string const&) override {
    log_handler = handler;
    return {};
  }
  link set_exception_handler(std::function<void(std::string const&)> const& handler) override {
    exception_handler = handler;
    return {};
  }
  link enable(std::function<void(std::shared_ptr<handshake_ctx> const&, std::error_code const&)> const&) override {
    Unused();
  }
  link reset(callback const& done) override {
    // Only counts and holds the callback. The controller state changes only when the test calls
    // SetState.
    ++resets;
    auto [cb, l] = misc::link_handler(done, true);
    reset_done.push_back(cb);
    return l;
  }
  // Only counts; the state is left as it is.
  void disable() override { ++disables; }
  state get_state() const override { return state_; }
  link notify_on_state_change(std::function<void(state)> const& handler) const override {
    return states_.connect(handler);
  }
  address const& get_address() const override { return address_; }
  link start_scan(std::set<phy> const&, bool, callback const&) override { Unused(); }
  link stop_scan(callback const&) override { Unused(); }
  link notify_on_scan_result(std::function<void(scan_result const&)> const&) const override { Unused(); }
  link notify_on_scan_stopped(std::function<void()> const&) const override { Unused(); }
  std::shared_ptr<connection> create_connection() override {
    conns.push_back(std::make_shared<FakeConnection>(io_));
    return conns.back();
  }
  // Fixed limits: eight connections, and below, one advertiser.
  unsigned get_connection_max_cnt() const override { return 8; }
  link get_connection_queue(std::function<void(connection_queue const&, std::error_code const&)> const& done)
      const override {
    auto [cb, l] = misc::link_handler(done, true);
    // Queue and result are captured when the request is made, and the answer arrives on a later
    // turn.
    asio::post(io_, [cb = cb, q = queue, ec = queue_result] { cb(q, ec); });
    return l;
  }
  link notify_on_connection_queue_changed(std::function<void(connection_queue const&)> const&) const override {
    Unused();
  }
  link notify_on_new_connection(std::function<void(std::shared_ptr<connection const> const&)> const& handler)
      const override {
    return new_connection.connect(handler);
  }
  std::shared_ptr<advertiser> create_advertiser() override {
    adv = std::make_shared<FakeAdvertiser>();
    return adv;
  }
  unsigned get_advertiser_max_cnt() const override { return 1; }
  link get_advertiser_queue(std::function<void(advertiser_queue const&, std::error_code const&)> const&)
      const override {
    Unused();
  }
  link notify_on_advertiser_queue_changed(std::function<void(advertiser_queue const&)> const&) const override {
    Unused();
  }
  link notify_on_new_advertiser(std::function<void(std::shared_ptr<advertiser const> const&)> const&)
      const override {
    Unused();
  }
  // Reports value-initialized counts, and get_reservations below always gives an empty set.
  reservation_counts get_free_reservation_cnt() const override { return {}; }
  link notify_on_free_reservation_cnt_change(std::function<void(reservation_counts const&)> const&) const override {
    Unused();
  }
  std::set<reservation_ptr> const& get_reservations() const override { return reservations_; }
  link add_reservation(reservation::type, address const&, std::string const&,
                       std::function<void(reservation_ptr const&, std::error_code const&)> const&) override {
    Unused();
  }
  link replace_reservation(reservation_ptr const&, reservation::type, address const&, std::string const&,
                           std::function<void(reservation_ptr const&, std::error_code const&)> const&) override {
    Unused();
  }
  link remove_reservation(reservation_ptr const&, callback const&) override { Unused(); }
  gatts const& get_gatts() const override { return db; }
  gatts& get_gatts() override { return db; }
  capabilities const& get_capabilities() const override { return caps; }

private:
  asio::io_context& io_;
  // A new controller reports rebooting, and its address is of unknown type with a default
  // mac_address, until the test changes the state.
  state state_ = state::rebooting;
  mutable misc::signal<void, state> states_;
  address address_{addr_type::unknown, tavric::utils::mac_address()};
  std::set<reservation_ptr> reservations_;
};

}  // namespace qorv::testing
