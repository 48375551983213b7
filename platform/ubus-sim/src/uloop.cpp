// uloop over poll(2). One loop per process, used from one thread.
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "libubox/uloop.h"

// Set by the SIGINT and SIGTERM handler from uloop_init. uloop_run clears it on entry and stops
// once it becomes true.
volatile bool uloop_cancelled = false;

namespace {

// Registered fds in the order they were added. Polling and callbacks follow this order.
std::vector<uloop_fd*> g_fds;
// Armed timeouts in no particular order. Every lookup is a linear scan.
std::vector<uloop_timeout*> g_timeouts;

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void on_terminate(int) { uloop_cancelled = true; }
// Installing a handler, even an empty one, makes SIGCHLD interrupt a blocking poll with EINTR
// instead of being ignored.
void on_child(int) {}

bool registered(uloop_fd* u) { return std::find(g_fds.begin(), g_fds.end(), u) != g_fds.end(); }

void run_due_timeouts() {
  // now is taken once, so a timeout set during a callback with a due time after now waits for the
  // next pass.
  const long long now = now_ms();
  // A callback may set, cancel or free timeouts: take one due timeout at a
  // time from the current list.
  for (;;) {
    auto it = std::find_if(g_timeouts.begin(), g_timeouts.end(), [now](uloop_timeout* t) { return t->due_ms <= now; });
    if (it == g_timeouts.end() || uloop_cancelled) return;
    uloop_timeout* t = *it;
    g_timeouts.erase(it);
    t->pending = false;
    if (t->cb) t->cb(t);
  }
}

}  // namespace

extern "C" {

// No SA_RESTART is set, so these signals interrupt poll, and uloop_run then checks
// uloop_cancelled.
int uloop_init(void) {
  struct sigaction sa {};
  sa.sa_handler = on_terminate;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  sa.sa_handler = on_child;
  if (sigaction(SIGCHLD, &sa, nullptr) != 0) return -1;
  return 0;
}

// Forgets every fd and timeout without calling any callback.
void uloop_done(void) {
  for (uloop_fd* u : g_fds) u->registered = false;
  g_fds.clear();
  for (uloop_timeout* t : g_timeouts) t->pending = false;
  g_timeouts.clear();
}

// Adding an fd again only updates its flags and does not duplicate it. eof and error are reset
// each time.
int uloop_fd_add(struct uloop_fd* sock, unsigned int flags) {
  if (!sock || sock->fd < 0) {
    errno = EINVAL;
    return -1;
  }
  sock->flags = flags;
  sock->eof = false;
  sock->error = false;
  if (!registered(sock)) g_fds.push_back(sock);
  sock->registered = true;
  return 0;
}

int uloop_fd_delete(struct uloop_fd* sock) {
  auto it = std::find(g_fds.begin(), g_fds.end(), sock);
  if (it == g_fds.end()) return -1;
  g_fds.erase(it);
  sock->registered = false;
  return 0;
}

// Cancelling first keeps at most one entry per timeout. A negative delay counts as 0.
int uloop_timeout_set(struct uloop_timeout* timeout, int msecs) {
  uloop_timeout_cancel(timeout);
  timeout->due_ms = now_ms() + (msecs > 0 ? msecs : 0);
  timeout->pending = true;
  g_timeouts.push_back(timeout);
  return 0;
}

int uloop_timeout_cancel(struct uloop_timeout* timeout) {
  auto it = std::find(g_timeouts.begin(), g_timeouts.end(), timeout);
  if (it == g_timeouts.end()) return -1;
  g_timeouts.erase(it);
  timeout->pending = false;
  return 0;
}

int uloop_run(void) {
  uloop_cancelled = false;
  std::vector<pollfd> polled;
  std::vector<uloop_fd*> owners;
  while (!uloop_cancelled) {
    run_due_timeouts();
    if (uloop_cancelled) break;
    int wait = -1;
    if (!g_timeouts.empty()) {
      long long first = LLONG_MAX;
      for (uloop_timeout* t : g_timeouts) first = std::min(first, t->due_ms);
      // The wait is the time to the earliest due timeout, clamped to between 0 and INT_MAX ms.
      // With no timeouts it is -1, which blocks until an fd is ready.
      wait = static_cast<int>(std::max(0LL, std::min<long long>(first - now_ms(), INT_MAX)));
    }
    polled.clear();
    owners.clear();
    for (uloop_fd* u : g_fds) {
      short events = 0;
      if (u->flags & ULOOP_READ) events |= POLLIN;
      if (u->flags & ULOOP_WRITE) events |= POLLOUT;
      polled.push_back(pollfd{u->fd, events, 0});
      owners.push_back(u);
    }
    const int n = poll(polled.data(), polled.size(), wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (size_t i = 0; i < polled.size() && !uloop_cancelled; ++i) {
      if (!polled[i].revents) continue;
      uloop_fd* u = owners[i];
      // An earlier callback may have removed (and freed) this one.
      if (!registered(u)) continue;
      unsigned events = 0;
      // A hangup or error is reported as readable, so the callback's read sees end of stream or
      // the error.
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) events |= ULOOP_READ;
      if (polled[i].revents & POLLOUT) events |= ULOOP_WRITE;
      if (polled[i].revents & POLLERR) u->error = true;
      if (u->cb) u->cb(u, events);
    }
  }
  return 0;
}

}  // extern "C"
