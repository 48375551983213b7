/* A single-threaded event loop of descriptors and timeouts; one per
 * process, driven by uloop_run on one thread. */
#ifndef LIBUBOX_ULOOP_H
#define LIBUBOX_ULOOP_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
#define ULOOP_BLOCKING (1 << 3)

struct uloop_fd;
typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);

struct uloop_fd {
  uloop_fd_handler cb;
  int fd;
  bool eof;
  bool error;
  bool registered;
  unsigned int flags;
};

struct uloop_timeout;
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);

struct uloop_timeout {
  uloop_timeout_handler cb;
  bool pending;
  long long due_ms; /* monotonic milliseconds, while pending */
};

/* Set by SIGINT/SIGTERM (handlers installed by uloop_init) or by the
 * program: uloop_run returns after the current callback. */
extern volatile bool uloop_cancelled;

int uloop_init(void);
int uloop_run(void);
void uloop_done(void);
static inline void uloop_end(void) { uloop_cancelled = true; }

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
int uloop_fd_delete(struct uloop_fd *sock);

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
int uloop_timeout_cancel(struct uloop_timeout *timeout);

#ifdef __cplusplus
}
#endif

#endif
