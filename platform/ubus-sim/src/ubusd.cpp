// The bus daemon: resolves object names, forwards calls to the client that
// owns the object and relays its data messages and final status to the
// caller, and relays events to listeners. One thread, poll(2).
//
// usage: ubusd [-s <socket path>]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libubus.h"
#include "protocol.h"

namespace {

using namespace ubus_sim;

// A client that does not read is dropped once more than this waits for it,
// so that listeners which never read cannot grow the daemon without bound.
// A frame for a client whose queue is empty is always taken, so that one
// reply or event up to the largest frame still reaches a client that reads.
constexpr size_t max_pending_out = 4u << 20;
// Input taken from one client per round before its frames are handled: one
// largest frame and a read's worth.
constexpr size_t max_pending_in = header_size + max_payload + 65536;

using shared_frame = std::shared_ptr<const std::string>;

// Frames waiting for a client; an event goes to every listener as one shared
// frame.
struct out_queue {
  // Invariant: bytes equals the total size of frames minus sent, the part of the front frame
  // already written.
  std::deque<shared_frame> frames;
  size_t sent = 0;   // bytes of the front frame already written
  size_t bytes = 0;  // bytes still to write
  bool empty() const { return frames.empty(); }
  void clear() {
    frames.clear();
    sent = bytes = 0;
  }
};

// Per connection. in holds bytes that do not yet form a whole frame. closing makes find hide the
// client and gets it dropped once its queue is empty.
struct client {
  int fd = -1;
  // Ids come from a counter that only grows, so a stale id stored in calls_ or objects_ fails find
  // instead of reaching a newer client.
  uint64_t id = 0;
  std::string in;
  out_queue out;
  bool closing = false;
  std::vector<std::string> listen;
};

struct object {
  std::string name;
  uint64_t owner = 0;
  std::vector<std::string> methods;
};

// Links the daemon's call id, which is the seq seen by the owner, back to the caller and the
// caller's own seq.
struct call {
  uint64_t caller = 0;
  uint32_t caller_seq = 0;
  uint64_t owner = 0;
};

// Set only by the signal handler. run checks it before each wait.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

class bus_daemon {
 public:
  explicit bus_daemon(int listener) : listener_(listener) {}

  int run();

 private:
  // Clients that are closing count as gone, so nothing is routed to a client about to be dropped.
  client* find(uint64_t id) {
    auto it = clients_.find(id);
    return it == clients_.end() || it->second->closing ? nullptr : it->second.get();
  }
  // For example, with 3 MiB queued, a 2 MiB frame would make 5 MiB, over the 4 MiB limit. The
  // client is then marked closing and its queue discarded.
  void send(client& c, const shared_frame& bytes) {
    if (c.closing) return;
    if (!c.out.empty() && c.out.bytes + bytes->size() > max_pending_out) {
      std::fprintf(stderr, "ubusd: client %llu does not read, dropped\n", static_cast<unsigned long long>(c.id));
      c.closing = true;
      c.out.clear();
      return;
    }
    c.out.frames.push_back(bytes);
    c.out.bytes += bytes->size();
  }
  void send(client& c, std::string&& bytes) { send(c, std::make_shared<const std::string>(std::move(bytes))); }
  // with_id adds the id field that lookup and add return.
  void status(client& c, uint32_t seq, int code, bool with_id = false, uint32_t id = 0) {
    writer w;
    w.u32("status", static_cast<uint32_t>(code));
    if (with_id) w.u32("id", id);
    send(c, w.frame_bytes(msg_status, seq));
  }
  void accept_clients();
  void read_client(client& c);
  void flush(client& c);
  bool handle(client& c, frame& f);
  void drop(uint64_t id);

  int listener_;
  uint64_t next_client_ = 1;
  // Object ids are handed out upward from here, skipping 0 and ids in use.
  uint32_t next_object_ = 0x100;
  uint32_t next_call_ = 1;
  std::map<uint64_t, std::unique_ptr<client>> clients_;
  std::map<uint32_t, object> objects_;
  // Name to id, kept in step with objects_ by add, remove and drop.
  std::map<std::string, uint32_t> names_;
  std::map<uint32_t, call> calls_;
};

bool matches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*') return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == name;
}

// The listener is non-blocking, so the loop ends when accept4 fails, normally with EAGAIN once the
// backlog is empty. New clients are non-blocking too.
void bus_daemon::accept_clients() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<client>();
    c->fd = fd;
    c->id = next_client_++;
    clients_[c->id] = std::move(c);
  }
}

// Reading stops at EAGAIN, at a short read, or once max_pending_in is buffered. This bounds the
// work done for one client per round. Bytes left in the socket are read on a later round.
void bus_daemon::read_client(client& c) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(c.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream or an error discards queued output, because the client can no longer receive
    // it.
    if (n <= 0) {
      c.closing = true;
      c.out.clear();
      return;
    }
    c.in.append(chunk, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof chunk || c.in.size() >= max_pending_in) break;
  }
  for (;;) {
    frame f;
    const int r = take_frame(c.in, f);
    if (r == 0) return;
    // A frame that cannot be parsed, or that handle rejects, counts as a protocol violation, and
    // the client is dropped.
    if (r < 0 || !handle(c, f)) {
      std::fprintf(stderr, "ubusd: client %llu breaks the protocol, dropped\n", static_cast<unsigned long long>(c.id));
      c.closing = true;
      c.out.clear();
      return;
    }
  }
}

// Writes as much as the non-blocking socket takes. A partial write moves sent forward, and the
// frame is popped only when it is complete. On EAGAIN the rest waits for the next round.
void bus_daemon::flush(client& c) {
  while (!c.out.empty()) {
    const std::string& front = *c.out.frames.front();
    const ssize_t n = ::send(c.fd, front.data() + c.out.sent, front.size() - c.out.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.closing = true;
      c.out.clear();
      return;
    }
    c.out.sent += static_cast<size_t>(n);
    c.out.bytes -= static_cast<size_t>(n);
    if (c.out.sent == front.size()) {
      c.out.frames.pop_front();
      c.out.sent = 0;
    }
  }
}

// Returns false only for protocol violations: unparsable fields, a missing required field, a
// malformed methods array, or an unknown type. Failures of the request itself are answered with a
// status.
bool bus_daemon::handle(client& c, frame& f) {
  std::map<std::string, blob_attr*> fields;
  if (!read_fields(f.container(), fields)) return false;
  switch (f.type) {
    case msg_lookup: {
      std::string name;
      if (!field_string(fields, "name", name)) return false;
      auto it = names_.find(name);
      if (it == names_.end())
        status(c, f.seq, UBUS_STATUS_NOT_FOUND);
      else
        status(c, f.seq, UBUS_STATUS_OK, true, it->second);
      return true;
    }
    case msg_add: {
      object obj;
      if (!field_string(fields, "name", obj.name)) return false;
      auto methods = fields.find("methods");
      // Each element must have a length of at least 4, fit in the bytes left, and pass
      // blobmsg_check_attr, or the client is dropped. Elements that are not strings are skipped.
      if (methods != fields.end() && blobmsg_type(methods->second) == BLOBMSG_TYPE_ARRAY) {
        auto* pos = static_cast<unsigned char*>(blobmsg_data(methods->second));
        size_t left = blobmsg_data_len(methods->second);
        while (left >= 4) {
          auto* m = reinterpret_cast<blob_attr*>(pos);
          if (blob_raw_len(m) < 4 || blob_pad_len(m) > left || !blobmsg_check_attr(m, false)) return false;
          if (blobmsg_type(m) == BLOBMSG_TYPE_STRING) obj.methods.emplace_back(static_cast<char*>(blobmsg_data(m)));
          pos += blob_pad_len(m);
          left -= blob_pad_len(m);
        }
      }
      if (obj.name.empty() || names_.count(obj.name)) {
        status(c, f.seq, UBUS_STATUS_INVALID_ARGUMENT);
        return true;
      }
      while (objects_.count(next_object_) || next_object_ == 0) ++next_object_;
      const uint32_t id = next_object_++;
      obj.owner = c.id;
      names_[obj.name] = id;
      objects_[id] = std::move(obj);
      status(c, f.seq, UBUS_STATUS_OK, true, id);
      return true;
    }
    case msg_remove: {
      uint32_t id = 0;
      if (!field_u32(fields, "id", id)) return false;
      auto it = objects_.find(id);
      // Only the owner may remove an object. Anyone else gets UBUS_STATUS_NOT_FOUND.
      if (it == objects_.end() || it->second.owner != c.id) {
        status(c, f.seq, UBUS_STATUS_NOT_FOUND);
        return true;
      }
      names_.erase(it->second.name);
      objects_.erase(it);
      status(c, f.seq, UBUS_STATUS_OK);
      return true;
    }
    case msg_invoke: {
      uint32_t id = 0;
      std::string method;
      if (!field_u32(fields, "id", id) || !field_string(fields, "method", method)) return false;
      auto it = objects_.find(id);
      // An object whose owner is closing is treated as missing. The method name is not checked
      // here, so an unknown method is answered by the owner.
      client* owner = it == objects_.end() ? nullptr : find(it->second.owner);
      if (!owner) {
        status(c, f.seq, UBUS_STATUS_NOT_FOUND);
        return true;
      }
      while (calls_.count(next_call_) || next_call_ == 0) ++next_call_;
      const uint32_t call_id = next_call_++;
      // For example, client 3 invokes with seq 7, and the daemon picks call id 12. The owner sees
      // seq 12, and its status on seq 12 reaches client 3 on seq 7.
      calls_[call_id] = call{c.id, f.seq, owner->id};
      // The arguments go to the owner as they came: checking them is the
      // owner's business.
      std::vector<unsigned char> data = field_container(fields, "data");
      writer w;
      w.u32("id", id).string("method", method).table("data", reinterpret_cast<blob_attr*>(data.data()));
      send(*owner, w.frame_bytes(msg_invoke, call_id));
      return true;
    }
    case msg_data:
    case msg_status: {
      auto it = calls_.find(f.seq);
      // Only the call's owner may answer. Frames from anyone else are ignored without counting as
      // a violation.
      if (it == calls_.end() || it->second.owner != c.id) return true;  // answered already or caller gone
      client* caller = find(it->second.caller);
      if (f.type == msg_data) {
        if (caller) {
          std::vector<unsigned char> data = field_container(fields, "data");
          writer w;
          w.table("data", reinterpret_cast<blob_attr*>(data.data()));
          send(*caller, w.frame_bytes(msg_data, it->second.caller_seq));
        }
        return true;
      }
      uint32_t code = UBUS_STATUS_UNKNOWN_ERROR;
      field_u32(fields, "status", code);
      if (caller) status(*caller, it->second.caller_seq, static_cast<int>(code));
      // The final status ends the call even when the caller is gone.
      calls_.erase(it);
      return true;
    }
    case msg_list: {
      std::string pattern = "*";
      field_string(fields, "path", pattern);
      for (const auto& o : objects_) {
        if (!matches(pattern, o.second.name)) continue;
        writer entry;
        entry.string("name", o.second.name).u32("id", o.first).strings("methods", o.second.methods);
        // The entry is built as a whole frame so that its container can be taken past the header
        // and nested as the data table.
        const std::string bytes = entry.frame_bytes(msg_data, 0);
        writer w;
        w.table("data", reinterpret_cast<const blob_attr*>(bytes.data() + header_size));
        send(c, w.frame_bytes(msg_data, f.seq));
      }
      // With no matching object, only this status is sent.
      status(c, f.seq, UBUS_STATUS_OK);
      return true;
    }
    case msg_listen: {
      std::string pattern;
      if (!field_string(fields, "pattern", pattern)) return false;
      // Duplicate patterns are kept. Patterns are removed only when the client is dropped.
      c.listen.push_back(pattern);
      status(c, f.seq, UBUS_STATUS_OK);
      return true;
    }
    case msg_event: {
      std::string type;
      if (!field_string(fields, "type", type)) return false;
      std::vector<unsigned char> data = field_container(fields, "data");
      writer w;
      w.string("type", type).table("data", reinterpret_cast<blob_attr*>(data.data()));
      const auto bytes = std::make_shared<const std::string>(w.frame_bytes(msg_event, 0));
      // The loop includes the sender. The break gives each client at most one copy, however many
      // of its patterns match.
      for (auto& other : clients_)
        for (const auto& p : other.second->listen)
          if (matches(p, type)) {
            send(*other.second, bytes);
            break;
          }
      // The sender gets OK even when no client listens.
      status(c, f.seq, UBUS_STATUS_OK);
      return true;
    }
    default:
      return false;
  }
}

// A client leaves: its objects go, calls to them are answered for their
// callers, its own calls are forgotten.
void bus_daemon::drop(uint64_t id) {
  // The id must be in clients_. The client is erased first, so find fails for it in the loops
  // below.
  auto it = clients_.find(id);
  close(it->second->fd);
  clients_.erase(it);
  for (auto o = objects_.begin(); o != objects_.end();) {
    if (o->second.owner == id) {
      names_.erase(o->second.name);
      o = objects_.erase(o);
    } else {
      ++o;
    }
  }
  for (auto c = calls_.begin(); c != calls_.end();) {
    if (c->second.owner == id) {
      // A pending call whose owner left is answered with UBUS_STATUS_NO_DATA. Calls this client
      // made are just forgotten, so the owner's later status finds no call and is ignored.
      if (client* caller = find(c->second.caller)) status(*caller, c->second.caller_seq, UBUS_STATUS_NO_DATA);
      c = calls_.erase(c);
    } else if (c->second.caller == id) {
      c = calls_.erase(c);
    } else {
      ++c;
    }
  }
}

// SIGTERM and SIGINT stay blocked except inside ppoll, which installs the empty mask. A signal
// that arrives after g_stop is checked is therefore delivered during the wait and ends it with
// EINTR instead of being missed.
int bus_daemon::run() {
  sigset_t blocked, empty;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigemptyset(&empty);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  std::vector<pollfd> polled;
  std::vector<uint64_t> ids;
  while (!g_stop) {
    // The poll set is rebuilt each round. Slot 0 is the listener, and ids runs parallel to polled.
    polled.assign(1, pollfd{listener_, POLLIN, 0});
    ids.assign(1, 0);
    for (auto& c : clients_) {
      // A closing client is not read, but it is still polled for writing while it has queued
      // frames.
      short events = c.second->closing ? 0 : POLLIN;
      if (!c.second->out.empty()) events |= POLLOUT;
      polled.push_back(pollfd{c.second->fd, events, 0});
      ids.push_back(c.first);
    }
    const int n = ppoll(polled.data(), polled.size(), nullptr, &empty);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("ubusd: poll");
      return 1;
    }
    if (polled[0].revents & POLLIN) accept_clients();
    for (size_t i = 1; i < polled.size(); ++i) {
      // Clients are looked up by id, so only clients that were in this round's poll set are read.
      auto it = clients_.find(ids[i]);
      if (it == clients_.end()) continue;
      // A hangup or error is handled by reading, which meets end of stream or the error and marks
      // the client closing.
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) read_client(*it->second);
    }
    // Writes after all reads, so that every reply of this round goes out.
    std::vector<uint64_t> gone;
    for (auto& c : clients_) {
      // Every client is flushed, not only those reported writable. A non-blocking send that would
      // block just returns.
      flush(*c.second);
      if (c.second->closing && c.second->out.empty()) gone.push_back(c.first);
    }
    for (uint64_t id : gone) drop(id);
  }
  while (!clients_.empty()) drop(clients_.begin()->first);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = UBUS_UNIX_SOCKET;
  int opt;
  // -h prints the usage and exits 0. An unknown option or a missing argument exits 2.
  while ((opt = getopt(argc, argv, "s:h")) != -1) {
    if (opt == 's') {
      path = optarg;
    } else {
      std::fprintf(stderr, "usage: %s [-s <socket path>]\n", argv[0]);
      return opt == 'h' ? 0 : 2;
    }
  }
  if (optind != argc) {
    std::fprintf(stderr, "ubusd: unexpected argument \"%s\"\n", argv[optind]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be non-empty and leave room for the terminating NUL, which addr's zero
  // initialisation supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "ubusd: socket path \"%s\" is empty or too long\n", path.c_str());
    return 2;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const size_t slash = path.rfind('/');
  // Creates only the last directory level. A failure is ignored, and bind reports any real
  // problem.
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);

  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Ignoring SIGPIPE backs up the MSG_NOSIGNAL passed to each send.
  signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    std::perror("ubusd: socket");
    return 1;
  }
  // A leftover socket file would make bind fail, so it is removed first. It is removed again on a
  // clean exit.
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0) {
    std::fprintf(stderr, "ubusd: cannot listen on \"%s\": %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "ubusd: listening on %s\n", path.c_str());
  const int rc = bus_daemon(listener).run();
  close(listener);
  unlink(path.c_str());
  return rc;
}
