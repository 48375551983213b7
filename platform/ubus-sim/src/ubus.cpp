// The client side of the bus protocol (see protocol.h).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "libubus.h"
#include "protocol.h"

namespace {

using ubus_sim::frame;
using ubus_sim::writer;

// A synchronous request gives up when the daemon stays silent this long.
constexpr int sync_limit_ms = 30000;

struct context_impl {
  uloop_timeout backlog_timer{};  // first member: the timer leads back here
  ubus_context* ctx = nullptr;
  std::string rbuf;
  // The counter starts at 1 and skips 0 when it wraps, because send_request uses 0 to mean "not
  // sent" and wait_status turns seq 0 into UBUS_STATUS_CONNECTION_FAILED.
  uint32_t next_seq = 1;
  // Asynchronous requests keyed by seq. ubus_complete_request_async adds them. A status frame or
  // ubus_abort_request removes them. Frames for a seq that is not listed here are dropped.
  std::map<uint32_t, ubus_request*> pending;
  // Local objects keyed by the id the daemon returned from ubus_add_object. dispatch_invoke finds
  // the target of a forwarded call here.
  std::map<uint32_t, ubus_object*> objects;
  // Patterns and handlers in the order they were registered, duplicates kept. An event is handed
  // to every pair that matches, so a handler registered under two matching patterns runs twice.
  std::vector<std::pair<std::string, ubus_event_handler*>> listeners;
  // Frames that arrived while a synchronous request waited for its status.
  std::deque<frame> backlog;
};

// The cast is unchecked, so ctx must have come from ubus_connect and must not yet have been freed.
context_impl* impl_of(ubus_context* ctx) { return static_cast<context_impl*>(ctx->impl); }

// A trailing '*' turns the pattern into a prefix match. For example, "net.*" matches "net.up" but
// not "net", because comparing the three-byte name with the four-byte prefix is unequal. A lone
// "*" matches any name, and any other pattern must match the whole name.
bool matches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*') return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == name;
}

// Loops until every byte is written and retries on EINTR. MSG_NOSIGNAL makes a closed peer return
// an error instead of raising SIGPIPE. Once sock.eof is set, nothing is written. A false result
// can follow a partial write.
bool send_all(ubus_context* ctx, const std::string& bytes) {
  if (ctx->sock.eof) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(ctx->sock.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The seq is used up even when the send fails. The return value is 0 both when the writer failed
// and when send_all failed.
uint32_t send_request(ubus_context* ctx, const writer& w, uint8_t type) {
  context_impl* impl = impl_of(ctx);
  const uint32_t seq = impl->next_seq++;
  if (impl->next_seq == 0) impl->next_seq = 1;
  if (!w.ok() || !send_all(ctx, w.frame_bytes(type, seq))) return 0;
  return seq;
}

// Reads once; false at end of stream or on error.
bool read_some(ubus_context* ctx) {
  // Each call makes at most one successful read into a 64 KiB stack buffer. End of stream and
  // errors set sock.eof, so later send_all calls fail at once.
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(ctx->sock.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ctx->sock.eof = true;
      return false;
    }
    impl_of(ctx)->rbuf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// The send result is ignored. A negative status code travels as its unsigned 32-bit value.
void send_status(ubus_context* ctx, uint32_t seq, int status) {
  writer w;
  w.u32("status", static_cast<uint32_t>(status));
  send_all(ctx, w.frame_bytes(ubus_sim::msg_status, seq));
}

// Answers a call that the daemon forwarded. Every error is a status on the same seq, which is the
// daemon's call id. The method scan has no break, so the last method with a matching name wins. A
// handler that sets req.deferred sends no status here and must later call
// ubus_complete_deferred_request. The msg buffer lives only while the handler runs.
void dispatch_invoke(ubus_context* ctx, frame& f, const std::map<std::string, blob_attr*>& fields) {
  context_impl* impl = impl_of(ctx);
  uint32_t id = 0;
  std::string method;
  if (!ubus_sim::field_u32(fields, "id", id) || !ubus_sim::field_string(fields, "method", method)) {
    send_status(ctx, f.seq, UBUS_STATUS_INVALID_ARGUMENT);
    return;
  }
  auto obj = impl->objects.find(id);
  if (obj == impl->objects.end()) {
    send_status(ctx, f.seq, UBUS_STATUS_NOT_FOUND);
    return;
  }
  const ubus_method* found = nullptr;
  for (int i = 0; i < obj->second->n_methods; ++i)
    if (obj->second->methods[i].name && method == obj->second->methods[i].name) found = &obj->second->methods[i];
  if (!found || !found->handler) {
    send_status(ctx, f.seq, UBUS_STATUS_METHOD_NOT_FOUND);
    return;
  }
  std::vector<unsigned char> msg = ubus_sim::field_container(fields, "data");
  ubus_request_data req{id, 0, f.seq, false};
  const int ret = found->handler(ctx, obj->second, &req, found->name, reinterpret_cast<blob_attr*>(msg.data()));
  if (!req.deferred) send_status(ctx, f.seq, ret);
}

// A frame whose fields do not parse is dropped without an answer.
void dispatch(ubus_context* ctx, frame& f) {
  context_impl* impl = impl_of(ctx);
  std::map<std::string, blob_attr*> fields;
  if (!ubus_sim::read_fields(f.container(), fields)) return;
  switch (f.type) {
    case ubus_sim::msg_status: {
      auto it = impl->pending.find(f.seq);
      if (it == impl->pending.end()) return;
      ubus_request* req = it->second;
      // The entry is erased before the callback runs, so complete_cb may free req or queue it
      // again under a new seq.
      impl->pending.erase(it);
      uint32_t status = UBUS_STATUS_UNKNOWN_ERROR;
      ubus_sim::field_u32(fields, "status", status);
      req->pending = false;
      req->status_code = static_cast<int>(status);
      if (req->complete_cb) req->complete_cb(req, static_cast<int>(status));
      return;
    }
    case ubus_sim::msg_data: {
      auto it = impl->pending.find(f.seq);
      if (it == impl->pending.end()) return;
      std::vector<unsigned char> msg = ubus_sim::field_container(fields, "data");
      // Data frames leave the request pending. Only the status frame ends it.
      if (it->second->data_cb) it->second->data_cb(it->second, 0, reinterpret_cast<blob_attr*>(msg.data()));
      return;
    }
    case ubus_sim::msg_invoke:
      dispatch_invoke(ctx, f, fields);
      return;
    case ubus_sim::msg_event: {
      std::string type;
      ubus_sim::field_string(fields, "type", type);
      std::vector<unsigned char> msg = ubus_sim::field_container(fields, "data");
      // The handler list is copied before iterating, because a callback that registers another
      // handler appends to listeners. A handler added this way first runs on the next event.
      const auto listeners = impl->listeners;
      for (const auto& l : listeners)
        if (matches(l.first, type) && l.second->cb)
          l.second->cb(ctx, l.second, type.c_str(), reinterpret_cast<blob_attr*>(msg.data()));
      return;
    }
    default:
      return;
  }
}

// Dispatches what was read and not yet handled, in the order it came: the
// frames a synchronous call kept aside while it waited, then the whole
// frames left in the read buffer (a call's wait can read past its own
// answer). False when the stream broke and the context was handed to
// connection_lost, which may free it.
bool drain(ubus_context* ctx) {
  // Kept-aside frames come first, because they arrived before anything still waiting in rbuf. A
  // handler that makes a synchronous call can push more frames onto the backlog, and this same
  // loop picks them up.
  context_impl* impl = impl_of(ctx);
  for (;;) {
    frame f;
    if (!impl->backlog.empty()) {
      f = std::move(impl->backlog.front());
      impl->backlog.pop_front();
    } else {
      const int r = ubus_sim::take_frame(impl->rbuf, f);
      if (r == 0) return true;
      // A negative result from take_frame means the stream cannot be parsed. After connection_lost
      // runs, ctx must not be touched.
      if (r < 0) {
        ctx->sock.eof = true;
        if (ctx->connection_lost) ctx->connection_lost(ctx);
        return false;
      }
    }
    dispatch(ctx, f);
  }
}

// The cast works only because backlog_timer is the first member of context_impl. drain's result
// can be ignored because nothing uses ctx afterwards.
void on_backlog_timer(uloop_timeout* t) {
  auto* impl = reinterpret_cast<context_impl*>(t);
  drain(impl->ctx);
}

// Treating the uloop_fd pointer as the context requires sock to sit at the start of ubus_context.
// Frames left over from earlier reads are dispatched first. Then one read is made, and the new
// whole frames are dispatched. A false result from drain may mean ctx is already freed, hence the
// early return.
void on_readable(uloop_fd* u, unsigned) {
  auto* ctx = reinterpret_cast<ubus_context*>(u);
  if (!drain(ctx)) return;
  if (!read_some(ctx)) {
    // The handler may free the context.
    if (ctx->connection_lost) ctx->connection_lost(ctx);
    return;
  }
  drain(ctx);
}

// A monotonic clock, so changes to the wall clock do not move deadlines.
long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the status of seq, keeping every other frame for the loop.
// Data frames of seq go to on_data. A status.
template <class OnData>
int wait_status(ubus_context* ctx, uint32_t seq, uint32_t* id, OnData on_data) {
  // A seq of 0 means the request never went out. The 30-second deadline is fixed once and is not
  // extended by data frames. Whole frames already in rbuf are handled before any poll.
  context_impl* impl = impl_of(ctx);
  if (seq == 0) return UBUS_STATUS_CONNECTION_FAILED;
  const long long deadline = now_ms() + sync_limit_ms;
  for (;;) {
    frame f;
    const int r = ubus_sim::take_frame(impl->rbuf, f);
    if (r < 0) {
      ctx->sock.eof = true;
      return UBUS_STATUS_CONNECTION_FAILED;
    }
    if (r > 0) {
      if (f.seq == seq && (f.type == ubus_sim::msg_status || f.type == ubus_sim::msg_data)) {
        std::map<std::string, blob_attr*> fields;
        // A matching frame whose fields do not parse is skipped, and the wait goes on.
        if (!ubus_sim::read_fields(f.container(), fields)) continue;
        if (f.type == ubus_sim::msg_data) {
          on_data(fields);
          continue;
        }
        uint32_t status = UBUS_STATUS_UNKNOWN_ERROR;
        ubus_sim::field_u32(fields, "status", status);
        // The id field is copied only when the daemon included it, as it does for lookup and add.
        // Otherwise *id keeps its old value.
        if (id) ubus_sim::field_u32(fields, "id", *id);
        // Frames read behind the answer (a call that came meanwhile) are
        // the loop's: the socket will not wake it for bytes already read.
        if (!impl->rbuf.empty()) uloop_timeout_set(&impl->backlog_timer, 0);
        return static_cast<int>(status);
      }
      // Other frames are not dispatched inside the synchronous call. They are queued, and the
      // timer with delay 0 makes the loop's next pass run drain on them.
      impl->backlog.push_back(std::move(f));
      uloop_timeout_set(&impl->backlog_timer, 0);
      continue;
    }
    const long long left = deadline - now_ms();
    if (left <= 0) return UBUS_STATUS_TIMEOUT;
    pollfd p{ctx->sock.fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    // An EINTR from poll just goes round again, recomputing the time left.
    if (n < 0 && errno != EINTR) return UBUS_STATUS_CONNECTION_FAILED;
    // When poll reports a hangup, read_some sees end of stream and sets eof, so the call fails
    // instead of spinning.
    if (n > 0 && !read_some(ctx)) return UBUS_STATUS_CONNECTION_FAILED;
  }
}

// Used for requests that expect no data frames. Any such frames for seq are read and thrown away.
int wait_status(ubus_context* ctx, uint32_t seq, uint32_t* id) {
  return wait_status(ctx, seq, id, [](const std::map<std::string, blob_attr*>&) {});
}

}  // namespace

extern "C" {

// A null path selects UBUS_UNIX_SOCKET. The path plus its terminating NUL must fit in sun_path, or
// nullptr is returned. The socket stays blocking and is not added to the loop here. sock.cb is set
// so that adding it routes readiness to on_readable.
struct ubus_context* ubus_connect(const char* path) {
  if (!path) path = UBUS_UNIX_SOCKET;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return nullptr;
  std::strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  auto* ctx = new ubus_context{};
  auto* impl = new context_impl;
  impl->ctx = ctx;
  impl->backlog_timer.cb = on_backlog_timer;
  ctx->impl = impl;
  ctx->sock.fd = fd;
  ctx->sock.cb = on_readable;
  return ctx;
}

// The timer is cancelled before impl is deleted, because the loop's timeout list holds a pointer
// to it. Requests still pending are simply forgotten. A null ctx is ignored.
void ubus_free(struct ubus_context* ctx) {
  if (!ctx) return;
  context_impl* impl = impl_of(ctx);
  uloop_timeout_cancel(&impl->backlog_timer);
  if (ctx->sock.registered) uloop_fd_delete(&ctx->sock);
  close(ctx->sock.fd);
  delete impl;
  delete ctx;
}

// The daemon answers UBUS_STATUS_NOT_FOUND for an unknown name, or OK with the object's id. id may
// be null.
int ubus_lookup_id(struct ubus_context* ctx, const char* path, uint32_t* id) {
  if (!path) return UBUS_STATUS_INVALID_ARGUMENT;
  writer w;
  w.string("name", path);
  return wait_status(ctx, send_request(ctx, w, ubus_sim::msg_lookup), id);
}

// File-descriptor passing is not supported, so only fd < 0 is accepted. A writer failure is
// reported as UBUS_STATUS_NO_MEMORY before anything is sent. Until ubus_complete_request_async
// registers req, any frames for its seq are dropped by dispatch.
int ubus_invoke_async_fd(struct ubus_context* ctx, uint32_t obj, const char* method, struct blob_attr* msg,
                         struct ubus_request* req, int fd) {
  if (fd >= 0 || !method || !req) return UBUS_STATUS_INVALID_ARGUMENT;
  writer w;
  w.u32("id", obj).string("method", method).table("data", msg);
  if (!w.ok()) return UBUS_STATUS_NO_MEMORY;
  const uint32_t seq = send_request(ctx, w, ubus_sim::msg_invoke);
  if (seq == 0) return UBUS_STATUS_CONNECTION_FAILED;
  req->ctx = ctx;
  req->peer = obj;
  req->seq = seq;
  return UBUS_STATUS_OK;
}

// A request already registered under the same seq is replaced.
void ubus_complete_request_async(struct ubus_context* ctx, struct ubus_request* req) {
  req->pending = true;
  impl_of(ctx)->pending[req->seq] = req;
}

void ubus_abort_request(struct ubus_context* ctx, struct ubus_request* req) {
  context_impl* impl = impl_of(ctx);
  auto it = impl->pending.find(req->seq);
  // The entry is erased only if it still points at this request, so aborting a finished request
  // cannot remove another one that now uses the same seq.
  if (it != impl->pending.end() && it->second == req) impl->pending.erase(it);
  req->pending = false;
}

// Only named methods are announced. The daemon rejects an empty name or one already taken with
// UBUS_STATUS_INVALID_ARGUMENT. On OK, the assigned id is stored both in obj and in the local map,
// so that invokes can find the object.
int ubus_add_object(struct ubus_context* ctx, struct ubus_object* obj) {
  if (!obj || !obj->name) return UBUS_STATUS_INVALID_ARGUMENT;
  std::vector<std::string> methods;
  for (int i = 0; i < obj->n_methods; ++i)
    if (obj->methods[i].name) methods.emplace_back(obj->methods[i].name);
  writer w;
  w.string("name", obj->name).strings("methods", methods);
  uint32_t id = 0;
  const int status = wait_status(ctx, send_request(ctx, w, ubus_sim::msg_add), &id);
  if (status == UBUS_STATUS_OK) {
    obj->id = id;
    impl_of(ctx)->objects[id] = obj;
  }
  return status;
}

// The daemon answers UBUS_STATUS_NOT_FOUND unless this connection owns the id. The local entry
// stays in that case.
int ubus_remove_object(struct ubus_context* ctx, struct ubus_object* obj) {
  if (!obj) return UBUS_STATUS_INVALID_ARGUMENT;
  writer w;
  w.u32("id", obj->id);
  const int status = wait_status(ctx, send_request(ctx, w, ubus_sim::msg_remove), nullptr);
  if (status == UBUS_STATUS_OK) impl_of(ctx)->objects.erase(obj->id);
  return status;
}

// May be called several times before the final status. The daemon relays each data frame to the
// caller under the caller's own seq.
int ubus_send_reply(struct ubus_context* ctx, struct ubus_request_data* req, struct blob_attr* msg) {
  writer w;
  w.table("data", msg);
  if (!w.ok()) return UBUS_STATUS_NO_MEMORY;
  return send_all(ctx, w.frame_bytes(ubus_sim::msg_data, req->seq)) ? UBUS_STATUS_OK : UBUS_STATUS_CONNECTION_FAILED;
}

// Once this status arrives, the daemon forgets the call, and any later replies for it are ignored.
void ubus_complete_deferred_request(struct ubus_context* ctx, struct ubus_request_data* req, int ret) {
  send_status(ctx, req->seq, ret);
}

// With a null pattern no path is sent, and the daemon lists every object. Each data frame
// describes one object. obj.path and obj.signature point into locals of the lambda and are valid
// only during cb.
int ubus_lookup(struct ubus_context* ctx, const char* pattern, ubus_lookup_handler_t cb, void* priv) {
  writer w;
  if (pattern) w.string("path", pattern);
  return wait_status(ctx, send_request(ctx, w, ubus_sim::msg_list), nullptr,
                     [&](const std::map<std::string, blob_attr*>& fields) {
                       std::vector<unsigned char> data = ubus_sim::field_container(fields, "data");
                       std::map<std::string, blob_attr*> entry;
                       if (!ubus_sim::read_fields(reinterpret_cast<blob_attr*>(data.data()), entry)) return;
                       ubus_object_data obj{};
                       std::string name;
                       ubus_sim::field_u32(entry, "id", obj.id);
                       ubus_sim::field_string(entry, "name", name);
                       obj.path = name.c_str();
                       auto methods = entry.find("methods");
                       // The signature is a 4-byte header followed by the padded payload of the
                       // methods array. put_be32 then writes the total size into the header. For
                       // example, a 20-byte padded method list gives a 24-byte signature whose
                       // header holds 24.
                       std::vector<unsigned char> signature(4);
                       if (methods != entry.end()) {
                         const auto* p = static_cast<const unsigned char*>(blobmsg_data(methods->second));
                         signature.insert(signature.end(), p, p + BLOB_PAD(blobmsg_data_len(methods->second)));
                       }
                       ubus_sim::put_be32(signature.data(), static_cast<uint32_t>(signature.size()));
                       obj.signature = reinterpret_cast<blob_attr*>(signature.data());
                       if (cb) cb(ctx, &obj, priv);
                     });
}

// The handler is added locally only after the daemon has stored the pattern. The daemon sends one
// frame per client even when several patterns match, and the client then runs each matching pair.
int ubus_register_event_handler(struct ubus_context* ctx, struct ubus_event_handler* ev, const char* pattern) {
  if (!ev || !pattern) return UBUS_STATUS_INVALID_ARGUMENT;
  writer w;
  w.string("pattern", pattern);
  const int status = wait_status(ctx, send_request(ctx, w, ubus_sim::msg_listen), nullptr);
  if (status == UBUS_STATUS_OK) impl_of(ctx)->listeners.emplace_back(pattern, ev);
  return status;
}

// The daemon queues the event to listeners, which include this client if it listens, before it
// queues the OK status. The client's own copy therefore lands in the backlog and is dispatched
// later by the loop.
int ubus_send_event(struct ubus_context* ctx, const char* id, struct blob_attr* data) {
  if (!id) return UBUS_STATUS_INVALID_ARGUMENT;
  writer w;
  w.string("type", id).table("data", data);
  return wait_status(ctx, send_request(ctx, w, ubus_sim::msg_event), nullptr);
}

const char* ubus_strerror(int error) {
  static const char* const texts[] = {"Success",           "Invalid command",
                                      "Invalid argument",  "Method not found",
                                      "Not found",         "No response",
                                      "Permission denied", "Request timed out",
                                      "Operation not supported", "Unknown error",
                                      "Connection failed", "Out of memory",
                                      "Parsing message data failed", "System error"};
  // A negative code, or one at or above __UBUS_STATUS_LAST, gets "Unknown error" instead of
  // indexing the table.
  if (error < 0 || error >= __UBUS_STATUS_LAST) return "Unknown error";
  return texts[error];
}

}  // extern "C"
