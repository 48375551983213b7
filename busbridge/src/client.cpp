/*
 * Implements the bus client as one process-wide instance spanning two threads: the caller's event
 * loop, where every public call, state change and user handler runs, and a uloop thread that makes
 * every libubus call. Work goes to the bus thread through post_to_uloop; results come back through
 * post_from_uloop, which queues them in tasks_ and posts one process_task_queue drain to the
 * caller's loop. A state machine of four states tracks the connection, and connect_done_ and
 * disconnect_done_ fire once per transition. Invokes, published objects and incoming calls keep
 * records on both threads, keyed by libubus pointers; the tracker_ and connection_ tokens let late
 * callbacks notice a cancel or a new connection.
 */
#include <cstring>
#include <limits>
#include <stdexcept>

#include "client_impl.h"
#include "uloop.h"

namespace qorv {
namespace busbridge {

// Lets the static libubus callbacks, which get no user pointer, reach the instance; set by the
// constructor and cleared by the destructor.
client_impl* client_impl::self_ = nullptr;

namespace {
std::error_code aborted() { return error::make_error_code(error::generic::aborted); }
std::error_code msg_code(error::msg m) { return error::make_error_code(m); }
}  // namespace

// ---- incoming call context ------------------------------------------------

class client_impl::exchange_ctx : public client::exchange_ctx {
 public:
  // The tracker is captured at creation so send() can tell whether cancel() ran since.
  exchange_ctx(client_impl& c, const std::shared_ptr<ubus_request_data>& req, table&& a)
      : client::exchange_ctx(std::move(a)),
        client_(c),
        tracker_(c.get_tracker()),
        connection_(c.connection_),
        request_(req) {}
  // An exchange never answered explicitly is answered with success when its last reference goes;
  // if respond() already ran, this does nothing.
  ~exchange_ctx() override { respond(error::make_error_code(error::msg::success)); }

  bool expired() const override {
    // Expired when the connection it came on has been replaced, when it was already answered, or
    // when the client is not connected.
    return connection_.expired() || !request_ || client_.state_ != state::connected;
  }

  void respond(const std::error_code& ec) override {
    if (expired()) return;
    client_impl& c = client_;
    const int status = to_ubus_msg_status(ec);
    // Copies are captured because the members are reset below; the completion is skipped if the
    // connection was replaced before the bus thread runs it.
    c.post_to_uloop([&c, connection = connection_, request = request_, status] {
      if (!connection.expired() && c.bus_usable()) ubus_complete_deferred_request(c.ctx, request.get(), status);
    });
    // Clearing both makes any later respond(), including the destructor's, return at once.
    connection_.reset();
    request_.reset();
  }

  utils::link send(const table& reply, const result_handler& handler) override {
    // After a cancel() the handler is never called and an empty link is returned.
    if (tracker_.expired()) return {};
    // Otherwise a dead exchange reports connection_failed through the result queue.
    if (expired()) return handler ? client_.schedule_result(handler, msg_code(error::msg::connection_failed)) : utils::link();
    utils::link out;
    client_.send_reply(connection_, request_, reply, handler, out);
    return out;
  }

 private:
  client_impl& client_;
  std::weak_ptr<void> tracker_;
  std::weak_ptr<void> connection_;
  std::shared_ptr<ubus_request_data> request_;
};

// ---- instance ---------------------------------------------------------------

client& client::get_instance(const std::weak_ptr<utils::event_loop>& loop) {
  return client_impl::get_instance(loop);
}

client_impl& client_impl::get_instance(const std::weak_ptr<utils::event_loop>& loop) {
  // Built on the first call with that loop; the constructor needs a live loop for its timer, so a
  // first call without one throws and the next call tries again.
  static client_impl inst(loop);
  const auto given = loop.lock();
  // An empty or expired loop is accepted and returns the existing instance.
  if (!given) return inst;
  if (inst.loop_.lock() != given) throw std::runtime_error(inst.prefix_ + "Instance of event loop can't be changed");
  return inst;
}

client_impl::client_impl(const std::weak_ptr<utils::event_loop>& loop)
    : prefix_("busbridge_impl::client: "), loop_(loop) {
  // Built first, so that it outlives the client at exit.
  uloop::get_instance();
  retry_timer_ = get_eloop()->create_timer();
  // A token whose replacement in cancel() makes every callback posted earlier through post() do
  // nothing.
  tracker_ = std::make_shared<char>(0);
  retry_timer_->set_handler([this] { connect_impl(); });
  self_ = this;
  // The bus thread runs uloop until the destructor asks it to exit.
  thread_ = std::thread([] { uloop::get_instance().run(); });
}

client_impl::~client_impl() {
  // The connection is freed on the bus thread, then uloop is told to exit, and join waits for
  // both.
  uloop::get_instance().post([this] {
    free_connection();
    uloop::get_instance().exit();
  });
  thread_.join();
  self_ = nullptr;
}

std::shared_ptr<utils::event_loop> client_impl::get_eloop() const {
  auto l = loop_.lock();
  if (!l) throw std::runtime_error(prefix_ + "No event loop");
  return l;
}

// ---- queues -------------------------------------------------------------------

void client_impl::post(const std::function<void()>& fn) {
  std::shared_ptr<void> tracker;
  {
    // post_from_uloop calls this from the bus thread while cancel() swaps tracker_ on the
    // caller's, hence the lock.
    std::lock_guard<std::mutex> lock(tracker_mutex_);
    tracker = tracker_;
  }
  // While cancel() has the tracker reset, posts are dropped.
  if (!tracker) return;
  // Tied to this tracker, fn does nothing if cancel() replaced it before the loop runs it.
  get_eloop()->post(misc::tie_handler(fn, tracker));
}

void client_impl::post_to_uloop(std::function<void()>&& task) {
  {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    // cancel() sets hold_; the first task sent to the bus thread afterwards clears it and posts a
    // drain for results held meanwhile.
    if (hold_) {
      hold_ = false;
      post([this] { process_task_queue(); });
    }
  }
  uloop::get_instance().post(std::move(task));
}

void client_impl::post_from_uloop(std::function<void()>&& result) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    // Only the push that finds the queue empty posts a drain; later pushes ride on that pending
    // drain.
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(result));
  }
  if (!was_empty) return;
  std::lock_guard<std::mutex> lock(hold_mutex_);
  // While hold_ is set no drain is posted, so results wait for cancel()'s own drain or the next
  // post_to_uloop.
  if (!hold_) post([this] { process_task_queue(); });
}

// Same queue as post_from_uloop but ignores hold_; used on the caller's thread.
void client_impl::schedule_task(std::function<void()>&& result) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(result));
  }
  if (was_empty) post([this] { process_task_queue(); });
}

void client_impl::process_task_queue() {
  std::deque<std::function<void()>> local;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    // Swapping out the whole queue lets tasks run without the lock; tasks they queue go to the
    // next drain.
    local.swap(tasks_);
  }
  while (!local.empty()) {
    std::function<void()> result = std::move(local.front());
    local.pop_front();
    result();
  }
}

utils::link client_impl::schedule_result(const result_handler& handler, const std::error_code& ec) {
  // Releasing the returned link before the drain runs keeps the handler from being called.
  auto wrapped = misc::link_handler(handler, false);
  schedule_task([fn = wrapped.first, ec] { fn(ec); });
  return wrapped.second;
}

utils::link client_impl::keep_handler(handler_list& list, const result_handler& handler,
                                      std::shared_ptr<result_handler>& kept) {
  // With no handler, nothing is kept and kept stays null, so the weak copies of callers are
  // expired from the start.
  if (!handler) return {};
  kept = std::make_shared<result_handler>(handler);
  list.push_back(kept);
  handler_list* where = &list;
  result_handler* key = kept.get();
  // The list entry is the only lasting owner, so the release removes it, the link turns inactive
  // and finish_handler later finds nothing to call.
  return misc::create_link(kept, [where, key] { where->remove_if([key](const auto& h) { return h.get() == key; }); });
}

void client_impl::finish_handler(handler_list& list, const std::weak_ptr<result_handler>& kept,
                                 const std::error_code& ec) {
  auto h = kept.lock();
  if (!h) return;
  // Removed before the call, so the handler runs at most once and its link reads inactive while it
  // runs.
  list.remove(h);
  (*h)(ec);
}

// ---- state machine -------------------------------------------------------

utils::link client_impl::notify_on_state_change(const std::function<void(state)>& handler) {
  if (!handler) return {};
  return state_changed_.connect(handler);
}

void client_impl::on_state_change(state new_state) {
  // Repeating the current state notifies no one.
  if (state_ == new_state) return;
  state_ = new_state;
  if (new_state == state::connected) attempts_ = 0;
  // A lost or failed connection with a retry policy counts the attempt and asks the policy for a
  // delay.
  if (new_state == state::disconnected && policy_ && *policy_) {
    // The count saturates instead of overflowing.
    if (attempts_ != std::numeric_limits<long long>::max()) ++attempts_;
    // The local copy keeps the policy alive if calling it releases the link and resets policy_.
    const auto policy = policy_;
    const std::chrono::seconds delay = (*policy)(attempts_);
    // Example: a policy returning 5s for attempt 1 starts the timer, which calls connect_impl 5
    // seconds later; a delay under one second, such as 0s, stops retrying.
    if (delay < std::chrono::seconds(1))
      disable_auto_connect();
    else
      retry_timer_->start(delay);
  }
  state_changed_(new_state);
}

void client_impl::on_req_done(misc::signal<void, const std::error_code&>& signal, state new_state,
                              const std::error_code& ec) {
  on_state_change(new_state);
  // fire_once empties the signal, so each waiter hears once per request and their links turn
  // inactive.
  signal.fire_once(ec);
}

void client_impl::disable_auto_connect() {
  if (tracker_) retry_timer_->cancel();
  attempts_ = 0;
  policy_.reset();
}

utils::link client_impl::connect(const result_handler& handler) {
  disable_auto_connect();
  // Inside cancel() the waiter joins connect_done_, which cancel() then fires with aborted.
  if (!tracker_) return handler ? connect_done_.connect(handler) : utils::link();
  if (state_ == state::connected)
    return handler ? schedule_result(handler, std::error_code()) : utils::link();
  utils::link out = handler ? connect_done_.connect(handler) : utils::link();
  connect_impl();
  return out;
}

// With an empty policy this makes one attempt without retries and returns an empty link.
utils::link client_impl::auto_connect(const std::function<std::chrono::seconds(long long)>& policy) {
  disable_auto_connect();
  utils::link out;
  if (policy) {
    policy_ = std::make_shared<std::function<std::chrono::seconds(long long)>>(policy);
    out = misc::create_link(policy_, [this] { disable_auto_connect(); });
  }
  connect_impl();
  return out;
}

utils::link client_impl::disconnect(const result_handler& handler) {
  disable_auto_connect();
  if (!tracker_) return handler ? disconnect_done_.connect(handler) : utils::link();
  if (state_ == state::disconnected)
    return handler ? schedule_result(handler, std::error_code()) : utils::link();
  utils::link out = handler ? disconnect_done_.connect(handler) : utils::link();
  // During connecting the state becomes disconnecting, and the connect result then requests the
  // disconnect; during disconnecting the waiter just waits.
  if (state_ == state::connecting)
    on_state_change(state::disconnecting);
  else if (state_ == state::connected)
    request_disconnect();
  return out;
}

void client_impl::connect_impl() {
  if (!tracker_) return;
  switch (state_) {
    case state::connected:
    case state::connecting:
      return;
    // Reverses a pending disconnect: the disconnect result sees connecting and calls
    // request_connection.
    case state::disconnecting:
      on_state_change(state::connecting);
      return;
    case state::disconnected:
      request_connection();
      return;
  }
}

void client_impl::request_connection() {
  if (!tracker_) return;
  // A fresh token per connection; exchanges and replies hold weak copies that expire when
  // request_disconnect resets it.
  connection_ = std::make_shared<char>(0);
  std::weak_ptr<void> tracker = tracker_;
  // Tied to the tracker, the result is dropped if cancel() runs before it arrives.
  auto result = misc::tie_handler(
      std::function<void(state, const std::error_code&)>([this](state r, const std::error_code& e) {
        const state s = state_;
        // A result while connecting sets the outcome; any other state is kept, e.g. disconnecting
        // when disconnect() came during the connect.
        on_req_done(connect_done_, s == state::connecting ? r : s, e);
        // Disconnect waiters are aborted unless a disconnect was asked for, in which case it
        // proceeds now.
        if (s != state::disconnecting)
          on_req_done(disconnect_done_, state_, aborted());
        else
          request_disconnect();
      }),
      tracker);
  // The task is queued before the state change, so handlers notified of connecting already have a
  // connect in flight.
  post_to_uloop([this, result] { connect_task(result); });
  on_state_change(state::connecting);
}

void client_impl::connect_task(const std::function<void(state, const std::error_code&)>& result) {
  free_connection();
  // A null path uses the default bus socket; failure reports unknown_error with state
  // disconnected.
  ctx = ubus_connect(nullptr);
  state r = state::connected;
  std::error_code e;
  if (!ctx) {
    r = state::disconnected;
    e = error::make_error_code(error::generic::unknown_error);
  } else {
    ctx->connection_lost = on_connection_lost;
    // Registering the socket lets uloop deliver bus traffic on this thread.
    uloop_fd_add(&ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
  }
  post_from_uloop([result, r, e] { result(r, e); });
}

void client_impl::free_connection() {
  if (!ctx) return;
  uloop_fd_delete(&ctx->sock);
  ubus_free(ctx);
  ctx = nullptr;
}

void client_impl::on_connection_lost(ubus_context*) {
  client_impl& c = *self_;
  try {
    c.free_connection();
    // The record cleanup runs on the caller's thread; exceptions can't pass back into libubus, so
    // they go to uloop's handler.
    c.post_from_uloop([&c] { c.request_disconnect(); });
  } catch (...) {
    uloop::get_instance().exception_handler();
  }
}

void client_impl::request_disconnect() {
  // A reset token means a disconnect is already under way, so repeated calls do nothing.
  if (!connection_) return;
  connection_.reset();
  std::weak_ptr<void> tracker = tracker_;
  post_to_uloop([this, tracker] { disconnect_task(tracker); });
  // A state already reading disconnected is left as is.
  if (state_ != state::disconnected) on_state_change(state::disconnecting);
}

void client_impl::disconnect_task(const std::weak_ptr<void>& tracker) {
  free_connection();
  // Pending requests and published objects leave the bus-side maps; clear() gives them a known
  // empty state after the move.
  auto requests = std::make_shared<decltype(requests_)>(std::move(requests_));
  auto objects = std::make_shared<decltype(ubus_objects_)>(std::move(ubus_objects_));
  requests_.clear();
  ubus_objects_.clear();
  post_from_uloop([this, tracker, requests, objects] {
    // After a cancel() the state was already settled there, so only the cleanup below runs.
    if (!tracker.expired()) {
      const state s = state_;
      on_req_done(disconnect_done_, s == state::disconnecting ? state::disconnected : s, std::error_code());
      if (s != state::connecting)
        on_req_done(connect_done_, state_, aborted());
      else
        request_connection();
    }
    // Each pending invoke fails with connection_failed and caller-side object records are dropped.
    for (const auto& r : *requests) fail_invoke(r.first, msg_code(error::msg::connection_failed));
    for (const auto& o : *objects) objects_.erase(o.first);
  });
}

void client_impl::cancel() {
  disable_auto_connect();
  {
    std::lock_guard<std::mutex> lock(tracker_mutex_);
    // With the tracker null, post() drops new posts and every earlier tied callback will never
    // run.
    tracker_.reset();
  }
  request_disconnect();
  // Incoming calls that still arrive are answered NOT_FOUND.
  for (auto& o : objects_) o.second->accepting = false;
  {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    hold_ = true;
  }
  // Moved out first, so handlers that start new requests are not caught here; those see no tracker
  // and queue an aborted result.
  auto invokes = std::move(invokes_);
  invokes_.clear();
  for (auto& i : invokes)
    if (i.second->handler) i.second->handler({}, aborted());
  for (handler_list* list : {&add_handlers_, &del_handlers_, &send_handlers_}) {
    handler_list pending = std::move(*list);
    list->clear();
    for (auto& h : pending)
      if (*h) (*h)(aborted());
  }
  // The drain runs here because posts are dropped while the tracker is null, including those of
  // results queued by the handlers above.
  process_task_queue();
  on_req_done(disconnect_done_, state::disconnected, std::error_code());
  on_req_done(connect_done_, state::disconnected, aborted());
  {
    std::lock_guard<std::mutex> lock(tracker_mutex_);
    tracker_ = std::make_shared<char>(0);
  }
  // A drain for results held since hold_ was set.
  post([this] { process_task_queue(); });
}

// ---- outgoing calls --------------------------------------------------------------

void client_impl::fail_invoke(ubus_request* key, const std::error_code& ec) {
  auto it = invokes_.find(key);
  if (it == invokes_.end()) return;
  const auto ictx = it->second;
  invokes_.erase(it);
  if (ictx->handler) ictx->handler({}, ec);
}

utils::link client_impl::invoke(const std::string& object, const std::string& method, const table& args,
                                const invoke_handler& handler, const std::chrono::seconds& timeout) {
  if (!tracker_) {
    if (!handler) return {};
    auto wrapped = misc::link_handler(handler, false);
    schedule_task([fn = wrapped.first] { fn({}, aborted()); });
    return wrapped.second;
  }
  auto request = std::make_shared<ubus_request>();
  // The request starts zeroed, so priv is null until invoke_sync marks it pending.
  std::memset(request.get(), 0, sizeof(ubus_request));
  auto ictx = std::make_shared<invoke_ctx>();
  ubus_request* key = request.get();
  // Keyed by the request's address, which libubus callbacks pass back.
  invokes_[key] = ictx;
  ictx->handler = handler;
  ictx->request = request;
  // A zero timeout means no timer.
  if (timeout.count() != 0) {
    ictx->timer = get_eloop()->create_timer();
    ictx->timer->start(timeout);
    // A weak reference, since ictx owns the timer and the timer owns this handler.
    std::weak_ptr<invoke_ctx> weak = ictx;
    ictx->timer->set_handler([this, weak, key] {
      auto i = weak.lock();
      if (!i) return;
      invokes_.erase(key);
      auto req = i->request;
      post_to_uloop([this, req] {
        const bool pending = requests_.erase(req.get()) > 0;
        // Aborted on the bus thread only while libubus still tracks it; a non-null priv marks
        // that.
        if (pending && req->priv && ctx) ubus_abort_request(ctx, req.get());
        req->priv = nullptr;
      });
      // The entry is already gone, so later data or completion for this request is ignored.
      if (i->handler) i->handler({}, msg_code(error::msg::timeout));
    });
  }
  // The link is active while ictx lives, that is until the invoke finishes; releasing it drops the
  // entry and aborts the request without calling the handler.
  utils::link out = misc::create_link(ictx, [this, key] {
    auto it = invokes_.find(key);
    if (it == invokes_.end()) return;
    auto req = it->second->request;
    invokes_.erase(it);
    post_to_uloop([this, req] {
      const bool pending = requests_.erase(req.get()) > 0;
      if (pending && req->priv && ctx) ubus_abort_request(ctx, req.get());
      req->priv = nullptr;
    });
  });
  std::weak_ptr<invoke_ctx> weak = ictx;
  // The request is held strongly so it outlives the call on the bus thread; ictx weakly, so a
  // released invoke's failure is dropped.
  post_to_uloop([this, object, method, args, request, weak] { invoke_sync(object, method, args, request, weak); });
  return out;
}

void client_impl::invoke_sync(const std::string& object, const std::string& method, const table& args,
                              const std::shared_ptr<ubus_request>& request, const std::weak_ptr<invoke_ctx>& ictx) {
  std::error_code ec;
  // Each step runs only if the previous ones succeeded; the first error is reported through
  // fail_invoke.
  if (!bus_usable()) ec = msg_code(error::msg::connection_failed);
  uint32_t id = 0;
  if (!ec) ec = to_msg_error(ubus_lookup_id(ctx, object.c_str(), &id));
  std::unique_ptr<blob::buf> b;
  if (!ec) {
    try {
      b.reset(new blob::buf(args));
    } catch (const std::exception&) {
      ec = msg_code(error::msg::parse_error);
    }
  }
  // -1 passes no file descriptor.
  if (!ec) ec = to_msg_error(ubus_invoke_async_fd(ctx, id, method.c_str(), b->native()->head, request.get(), -1));
  if (ec) {
    request->priv = nullptr;
    post_from_uloop([this, ictx, ec, key = request.get()] {
      if (ictx.expired()) return;
      fail_invoke(key, ec);
    });
    return;
  }
  // A non-null priv marks the request pending for the abort paths.
  request->priv = this;
  request->data_cb = invoke_req_data_handler;
  request->complete_cb = invoke_req_done_handler;
  // requests_ keeps the request alive until its completion callback.
  requests_[request.get()] = request;
  ubus_complete_request_async(ctx, request.get());
}

void client_impl::invoke_req_data_handler(ubus_request* req, int, blob_attr* msg) {
  client_impl& c = *self_;
  try {
    std::error_code ec;
    blob::attr::table t;
    try {
      t = blob::utils::to_table(msg);
    } catch (const std::exception&) {
      t.clear();
      ec = msg_code(error::msg::parse_error);
    }
    // Replies to a request already aborted or timed out are dropped.
    if (!c.requests_.count(req)) return;
    blob::attr value;
    value.set(std::move(t));
    // The queue is FIFO, so every data task runs before the request's completion task.
    c.post_from_uloop([&c, req, value, ec] {
      auto it = c.invokes_.find(req);
      if (it == c.invokes_.end()) return;
      it->second->data.push_back(value);
      // The first parse error is kept.
      if (!it->second->ec) it->second->ec = ec;
    });
  } catch (...) {
    uloop::get_instance().exception_handler();
  }
}

void client_impl::invoke_req_done_handler(ubus_request* req, int ret) {
  client_impl& c = *self_;
  try {
    const std::error_code ec = to_msg_error(ret);
    auto it = c.requests_.find(req);
    if (it == c.requests_.end()) return;
    std::shared_ptr<ubus_request> keep = it->second;
    c.requests_.erase(it);
    keep->priv = nullptr;
    c.post_from_uloop([&c, req, keep, ec] {
      auto i = c.invokes_.find(req);
      if (i == c.invokes_.end()) return;
      const auto ictx = i->second;
      c.invokes_.erase(i);
      // A completion error wins over a parse error: a timeout status is reported even after a
      // reply that failed to parse.
      if (ictx->handler) ictx->handler(ictx->data, ec ? ec : ictx->ec);
    });
  } catch (...) {
    uloop::get_instance().exception_handler();
  }
}

// ---- published objects ------------------------------------------------------------

utils::link client_impl::add_object(const std::string& name, const methods& methods, const result_handler& handler) {
  if (!tracker_) return handler ? schedule_result(handler, aborted()) : utils::link();
  // A name is taken while an object with it is registered and not being removed.
  for (const auto& o : objects_)
    if (o.second->name == name && !o.second->removing)
      return handler ? schedule_result(handler, msg_code(error::msg::invalid_argument)) : utils::link();
  auto uctx = std::make_shared<ubus_object_ctx>();
  uctx->name = name;
  auto octx = std::make_shared<object_ctx>();
  octx->name = name;
  octx->ubus = uctx;
  for (const auto& m : methods) {
    octx->methods[m.first] = m.second;
    uctx->method_policies[m.first] = m.second.second;
  }
  // The key is an address inside the heap record, which stays fixed for the record's life.
  objects_[&uctx->object] = octx;
  std::shared_ptr<result_handler> kept;
  utils::link out = keep_handler(add_handlers_, handler, kept);
  std::weak_ptr<object_ctx> weak = octx;
  std::weak_ptr<result_handler> weak_handler = kept;
  // Weak, so an object whose record a disconnect dropped reports connection_failed.
  post_to_uloop([this, weak, weak_handler] { add_object_sync(weak, weak_handler); });
  return out;
}

void client_impl::add_object_sync(const std::weak_ptr<object_ctx>& weak, const std::weak_ptr<result_handler>& kept) {
  std::error_code ec;
  // The caller's record is only read for its libubus half, which it hands
  // over to this thread until the result.
  auto octx = weak.lock();
  if (!bus_usable() || !octx) ec = msg_code(error::msg::connection_failed);
  ubus_object* key = octx ? &octx->ubus->object : nullptr;
  if (!ec) {
    auto& u = *octx->ubus;
    // The reserve keeps push_back from moving the array; names point at method_policies keys,
    // which stay put.
    u.methods.reserve(u.method_policies.size());
    for (const auto& mp : u.method_policies) {
      ubus_method m{};
      m.name = mp.first.c_str();
      m.handler = method_callable;
      if (!mp.second.empty()) {
        std::vector<blobmsg_policy> p;
        for (const auto& arg : mp.second)
          p.push_back(blobmsg_policy{arg.first.c_str(), static_cast<enum blobmsg_type>(blob::utils::to_blobmsg_type(arg.second))});
        u.policies.push_back(std::move(p));
        // The inner vector's buffer moves with it when u.policies grows, so this pointer stays
        // valid.
        m.policy = u.policies.back().data();
        m.n_policy = static_cast<int>(u.policies.back().size());
      }
      u.methods.push_back(m);
    }
    std::memset(&u.type, 0, sizeof u.type);
    u.type.name = u.name.c_str();
    u.type.id = 0;
    u.type.methods = u.methods.data();
    u.type.n_methods = static_cast<int>(u.methods.size());
    std::memset(&u.object, 0, sizeof u.object);
    u.object.name = u.name.c_str();
    u.object.type = &u.type;
    u.object.methods = u.methods.data();
    u.object.n_methods = static_cast<int>(u.methods.size());
    // Registered before ubus_add_object and removed again if it fails.
    ubus_objects_[key] = octx->ubus;
    ec = to_msg_error(ubus_add_object(ctx, &u.object));
    if (ec) ubus_objects_.erase(key);
  }
  // A success with no kept handler has nothing to report.
  if (!ec && kept.expired()) return;
  const bool existed = static_cast<bool>(octx);
  post_from_uloop([this, ec, key, existed, kept] {
    // A failed add drops the caller's record, freeing the name again.
    if (ec && existed) objects_.erase(key);
    finish_handler(add_handlers_, kept, ec);
  });
}

utils::link client_impl::del_object(const std::string& name, bool reject_calls, const result_handler& handler) {
  if (!tracker_) return handler ? schedule_result(handler, aborted()) : utils::link();
  std::shared_ptr<object_ctx> octx;
  for (const auto& o : objects_)
    if (o.second->name == name && !o.second->removing) {
      octx = o.second;
      break;
    }
  if (!octx) return handler ? schedule_result(handler, msg_code(error::msg::not_found)) : utils::link();
  // With reject_calls, incoming calls are answered NOT_FOUND while the removal is pending.
  octx->accepting = !reject_calls;
  // removing frees the name for a new add_object and hides the object from a second del_object.
  octx->removing = true;
  std::shared_ptr<result_handler> kept;
  utils::link out = keep_handler(del_handlers_, handler, kept);
  std::weak_ptr<result_handler> weak_handler = kept;
  post_to_uloop([this, octx, weak_handler] { del_object_sync(octx, weak_handler); });
  return out;
}

void client_impl::del_object_sync(const std::shared_ptr<object_ctx>& octx, const std::weak_ptr<result_handler>& kept) {
  std::error_code ec;
  if (!bus_usable()) ec = msg_code(error::msg::connection_failed);
  ubus_object* key = &octx->ubus->object;
  // Absent here means a disconnect already took it, reported as not_found unless the connection
  // error came first.
  if (ubus_objects_.erase(key) == 0) {
    if (!ec) ec = msg_code(error::msg::not_found);
  } else if (!ec) {
    ec = to_msg_error(ubus_remove_object(ctx, key));
  }
  post_from_uloop([this, ec, key, kept] {
    objects_.erase(key);
    finish_handler(del_handlers_, kept, ec);
  });
}

int client_impl::method_callable(ubus_context*, ubus_object* obj, ubus_request_data* req, const char* method,
                                 blob_attr* msg) {
  client_impl& c = *self_;
  try {
    auto it = c.ubus_objects_.find(obj);
    if (it == c.ubus_objects_.end()) return UBUS_STATUS_NOT_FOUND;
    auto uctx = it->second;
    auto p = uctx->method_policies.find(method);
    if (p == uctx->method_policies.end()) return UBUS_STATUS_METHOD_NOT_FOUND;
    table args;
    try {
      // Without a policy every member is read; with one, only the policy's members of the matching
      // type.
      args = p->second.empty() ? blob::utils::to_table(msg) : blob::utils::to_table(msg, p->second);
    } catch (const std::exception&) {
      return to_ubus_msg_status(msg_code(error::msg::parse_error));
    }
    // The request data is copied and marked deferred, so the answer can come later through
    // ubus_complete_deferred_request.
    auto request = std::make_shared<ubus_request_data>(*req);
    req->deferred = true;
    std::string name = method;
    auto shared_args = std::make_shared<table>(std::move(args));
    c.post_from_uloop([&c, obj, name, request, shared_args, uctx] {
      auto o = c.objects_.find(obj);
      if (o != c.objects_.end() && o->second->accepting) {
        const auto octx = o->second;
        auto x = std::make_shared<client_impl::exchange_ctx>(c, request, std::move(*shared_args));
        auto m = octx->methods.find(name);
        // The exchange is answered with success once the handler drops it, at once if no handler
        // is set.
        if (m != octx->methods.end() && m->second.first) m->second.first(x);
        return;
      }
      // An object gone or not accepting gets NOT_FOUND, sent only while it is still registered
      // with the bus.
      c.post_to_uloop([&c, obj, request] {
        if (c.bus_usable() && c.ubus_objects_.count(obj))
          ubus_complete_deferred_request(c.ctx, request.get(), UBUS_STATUS_NOT_FOUND);
      });
    });
    // OK only acknowledges the deferral; the real status comes with the completion.
    return UBUS_STATUS_OK;
  } catch (...) {
    uloop::get_instance().exception_handler();
    return UBUS_STATUS_UNKNOWN_ERROR;
  }
}

void client_impl::send_reply(const std::weak_ptr<void>& connection, const std::shared_ptr<ubus_request_data>& request,
                             const table& reply, const result_handler& handler, utils::link& out) {
  // Converted here, on the caller's thread: a reply that cannot be written
  // is the caller's error to hear about, not a failure of the bus thread.
  std::shared_ptr<blob::buf> message;
  try {
    message = std::make_shared<blob::buf>(reply);
  } catch (const std::exception&) {
    out = handler ? schedule_result(handler, msg_code(error::msg::parse_error)) : utils::link();
    return;
  }
  std::shared_ptr<result_handler> kept;
  out = keep_handler(send_handlers_, handler, kept);
  std::weak_ptr<result_handler> weak_handler = kept;
  post_to_uloop([this, connection, request, message, weak_handler] {
    // A reply for a replaced connection is dropped silently; its handler stays kept until released
    // or aborted by cancel().
    if (connection.expired() || !bus_usable()) return;
    const std::error_code ec = to_msg_error(ubus_send_reply(ctx, request.get(), message->native()->head));
    // The outcome returns to the caller's thread and reaches the handler if it is still kept.
    post_from_uloop([this, ec, weak_handler] { finish_handler(send_handlers_, weak_handler, ec); });
  });
}

}  // namespace busbridge
}  // namespace qorv
