// The one implementation of the bus client. Two threads meet here: the
// caller's loop thread owns every field except ctx, requests and
// ubus_objects, which belong to the bus thread; work crosses through the bus
// thread's task queue (post_to_uloop) and the result queue drained on the
// caller's loop (post_from_uloop, schedule_task).
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "busbridge/blob.h"
#include "busbridge/client.h"
#include "busbridge/misc.h"
#include "libubus.h"

namespace qorv {
namespace busbridge {

class client_impl : public client {
 public:
  // Hands out the client for a caller's event loop, which is passed as a weak pointer just as
  // loop_ stores it.
  static client_impl& get_instance(const std::weak_ptr<utils::event_loop>& loop);

  // Both conversions are defined in error.cpp: to_ubus_msg_status turns an error_code into the
  // integer status sent on the bus, to_msg_error maps a received status back into the msg
  // category, and statuses 11 to 13 don't survive the round trip.
  static int to_ubus_msg_status(const std::error_code& ec);
  static std::error_code to_msg_error(int status);

  utils::link connect(const result_handler& handler) override;
  utils::link auto_connect(const std::function<std::chrono::seconds(long long)>& policy) override;
  utils::link disconnect(const result_handler& handler) override;
  utils::link notify_on_state_change(const std::function<void(state)>& handler) override;
  state get_state() const override { return state_; }
  // Only state::connected counts as active; any other state returns false.
  bool is_active() const override { return state_ == state::connected; }
  utils::link invoke(const std::string& object, const std::string& method, const table& args,
                     const invoke_handler& handler, const std::chrono::seconds& timeout) override;
  utils::link add_object(const std::string& name, const methods& methods, const result_handler& handler) override;
  utils::link del_object(const std::string& name, bool reject_calls, const result_handler& handler) override;
  void cancel() override;

  ~client_impl() override;

 private:
  // Befriended so the per-call exchange type can use the private members.
  class exchange_ctx;
  friend class exchange_ctx;

  // One outstanding invoke on the caller's loop: invokes_ finds it by the raw ubus_request
  // pointer, data holds the reply attributes until the call ends with ec, and fail_invoke ends it
  // early with an empty list.
  struct invoke_ctx {
    std::error_code ec;
    std::list<blob::attr> data;
    std::shared_ptr<ubus_request> request;
    invoke_handler handler;
    std::shared_ptr<utils::timer> timer;
  };

  // Storage behind one registered bus object: libubus objects reach their method and policy arrays
  // through raw pointers, and a std::list keeps each policy vector at a fixed address when another
  // is appended.
  struct ubus_object_ctx {
    std::string name;
    ubus_object object{};
    ubus_object_type type{};
    std::vector<ubus_method> methods;
    std::list<std::vector<blobmsg_policy>> policies;
    std::map<std::string, policy> method_policies;
  };

  // Caller-loop record of a named object: methods are the caller's handlers, ubus links to the
  // bus-thread storage, and the two flags track whether calls are still taken and whether removal
  // has begun.
  struct object_ctx {
    bool accepting = true;
    bool removing = false;
    std::string name;
    client::methods methods;
    std::shared_ptr<ubus_object_ctx> ubus;
  };

  using handler_list = std::list<std::shared_ptr<result_handler>>;

  explicit client_impl(const std::weak_ptr<utils::event_loop>& loop);

  std::weak_ptr<void> get_tracker() const { return tracker_; }
  std::shared_ptr<utils::event_loop> get_eloop() const;
  void post(const std::function<void()>& fn);
  void post_to_uloop(std::function<void()>&& task);
  void post_from_uloop(std::function<void()>&& result);
  void schedule_task(std::function<void()>&& result);
  void process_task_queue();

  void on_state_change(state new_state);
  void on_req_done(misc::signal<void, const std::error_code&>& signal, state new_state, const std::error_code& ec);
  void request_connection();
  void connect_impl();
  void request_disconnect();
  void disable_auto_connect();

  // A handler called later with ec, unless its link is released first.
  utils::link schedule_result(const result_handler& handler, const std::error_code& ec);
  // Keeps a pending completion handler in list; the link drops it.
  utils::link keep_handler(handler_list& list, const result_handler& handler, std::shared_ptr<result_handler>& kept);
  static void finish_handler(handler_list& list, const std::weak_ptr<result_handler>& kept, const std::error_code& ec);

  void send_reply(const std::weak_ptr<void>& connection, const std::shared_ptr<ubus_request_data>& request,
                  const table& reply, const result_handler& handler, utils::link& out);

  // Bus thread.
  void connect_task(const std::function<void(state, const std::error_code&)>& result);
  void disconnect_task(const std::weak_ptr<void>& tracker);
  void free_connection();
  // Bus thread only, since ctx belongs to it: true while a context exists and its socket hasn't
  // reached end of file.
  bool bus_usable() const { return ctx && !ctx->sock.eof; }
  void invoke_sync(const std::string& object, const std::string& method, const table& args,
                   const std::shared_ptr<ubus_request>& request, const std::weak_ptr<invoke_ctx>& ictx);
  void add_object_sync(const std::weak_ptr<object_ctx>& octx, const std::weak_ptr<result_handler>& kept);
  void del_object_sync(const std::shared_ptr<object_ctx>& octx, const std::weak_ptr<result_handler>& kept);
  // Static because libubus takes plain C function pointers, which can't carry this.
  static void on_connection_lost(ubus_context* c);
  static void invoke_req_data_handler(ubus_request* req, int type, blob_attr* msg);
  static void invoke_req_done_handler(ubus_request* req, int ret);
  static int method_callable(ubus_context* c, ubus_object* obj, ubus_request_data* req, const char* method,
                             blob_attr* msg);

  // Caller's loop: ends an outstanding invoke with ec (empty list).
  void fail_invoke(ubus_request* key, const std::error_code& ec);

  std::string prefix_;
  std::weak_ptr<utils::event_loop> loop_;
  // Read by get_state and is_active without a lock, so it is only touched on the caller's loop
  // thread.
  state state_ = state::disconnected;
  misc::signal<void, state> state_changed_;
  misc::signal<void, const std::error_code&> connect_done_;
  misc::signal<void, const std::error_code&> disconnect_done_;
  std::mutex tasks_mutex_;
  // Guarded by tasks_mutex_ and drained by process_task_queue.
  std::deque<std::function<void()>> tasks_;
  // Keyed by the raw pointers libubus hands back to callbacks, so a callback finds its context by
  // lookup.
  std::map<ubus_request*, std::shared_ptr<invoke_ctx>> invokes_;
  std::map<ubus_object*, std::shared_ptr<object_ctx>> objects_;
  handler_list add_handlers_, del_handlers_, send_handlers_;
  std::thread thread_;
  std::mutex hold_mutex_;
  bool hold_ = true;
  long long attempts_ = 0;
  std::shared_ptr<utils::timer> retry_timer_;
  // Maps an attempt count to the wait before the next automatic connection attempt, as given to
  // auto_connect.
  std::shared_ptr<std::function<std::chrono::seconds(long long)>> policy_;
  ubus_context* ctx = nullptr;
  // Each shared_ptr keeps its ubus_request alive while it stays in the map, under the raw pointer
  // libubus works with.
  std::map<ubus_request*, std::shared_ptr<ubus_request>> requests_;
  std::map<ubus_object*, std::shared_ptr<ubus_object_ctx>> ubus_objects_;
  std::shared_ptr<void> connection_;
  // The bus thread copies the tracker when it posts to the caller's loop,
  // while cancel replaces it on the caller's thread.
  mutable std::mutex tracker_mutex_;
  std::shared_ptr<void> tracker_;

  static client_impl* self_;
};

}  // namespace busbridge
}  // namespace qorv
