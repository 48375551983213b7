/* Client of the bus daemon: one connection per context, driven by uloop on
 * the thread that owns the context. Objects are published with methods that
 * other clients call by object id and method name; calls are answered with
 * data messages and one final status. */
#ifndef LIBUBUS_H
#define LIBUBUS_H

#include <stdbool.h>
#include <stdint.h>

#include "libubox/blobmsg.h"
#include "libubox/uloop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the daemon listens unless told otherwise. */
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"

enum ubus_msg_status {
  UBUS_STATUS_OK,
  UBUS_STATUS_INVALID_COMMAND,
  UBUS_STATUS_INVALID_ARGUMENT,
  UBUS_STATUS_METHOD_NOT_FOUND,
  UBUS_STATUS_NOT_FOUND,
  UBUS_STATUS_NO_DATA,
  UBUS_STATUS_PERMISSION_DENIED,
  UBUS_STATUS_TIMEOUT,
  UBUS_STATUS_NOT_SUPPORTED,
  UBUS_STATUS_UNKNOWN_ERROR,
  UBUS_STATUS_CONNECTION_FAILED,
  UBUS_STATUS_NO_MEMORY,
  UBUS_STATUS_PARSE_ERROR,
  UBUS_STATUS_SYSTEM_ERROR,
  __UBUS_STATUS_LAST
};

struct ubus_context;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;

typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                              const char *method, struct blob_attr *msg);
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);
typedef void (*ubus_complete_handler_t)(struct ubus_request *req, int ret);
typedef void (*ubus_connect_handler_t)(struct ubus_context *ctx);

struct ubus_method {
  const char *name;
  ubus_handler_t handler;
  unsigned long mask;
  unsigned long tags;
  const struct blobmsg_policy *policy;
  int n_policy;
};

struct ubus_object_type {
  const char *name;
  uint32_t id;
  const struct ubus_method *methods;
  int n_methods;
};

struct ubus_object {
  const char *name;
  uint32_t id; /* given by the daemon at registration */
  const char *path;
  struct ubus_object_type *type;
  const struct ubus_method *methods;
  int n_methods;
};

/* One incoming call. Setting `deferred` in the method handler keeps the
 * call open: it is completed later with ubus_complete_deferred_request on a
 * copy of this record. */
struct ubus_request_data {
  uint32_t object;
  uint32_t peer;
  uint32_t seq;
  bool deferred;
};

/* One outgoing call. Zero-filled by the caller; the library owns the
 * remaining members while the request is pending. */
struct ubus_request {
  struct ubus_context *ctx;
  uint32_t peer;
  uint32_t seq;
  int status_code;
  bool status_msg;
  bool pending;
  ubus_data_handler_t data_cb;
  ubus_complete_handler_t complete_cb;
  void *priv;
};

struct ubus_context {
  struct uloop_fd sock;
  /* Called on the loop's thread when the daemon closes the connection. */
  ubus_connect_handler_t connection_lost;
  void *impl; /* library state */
};

/* Connect to the daemon at path (NULL: UBUS_UNIX_SOCKET). NULL on failure.
 * The caller adds ctx->sock to uloop to receive. */
struct ubus_context *ubus_connect(const char *path);
void ubus_free(struct ubus_context *ctx);

/* Resolve an object name to its id (synchronous). A status. */
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

/* Start a call of method on object id with the arguments in msg (a
 * message container, NULL for none); the request is then handed to the loop
 * by ubus_complete_request_async. fd is not supported and must be -1. */
int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                         struct ubus_request *req, int fd);
void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req);
/* Forget a pending request: no callback is called for it afterwards. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req);

/* Register or remove an object (synchronous). A status. */
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);

/* Send one data message of an incoming call; the call stays open. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg);
/* Send the final status of a deferred call. */
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req, int ret);

/* One object of a listing. */
struct ubus_object_data {
  uint32_t id;
  const char *path;
  struct blob_attr *signature; /* container of one string per method */
};
typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv);

/* List the objects whose name matches pattern (NULL: all; a trailing '*'
 * matches any suffix), synchronously. A status. */
int ubus_lookup(struct ubus_context *ctx, const char *pattern, ubus_lookup_handler_t cb, void *priv);

struct ubus_event_handler;
typedef void (*ubus_event_handler_t)(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *type,
                                     struct blob_attr *msg);
struct ubus_event_handler {
  ubus_event_handler_t cb;
};

/* Receive the events whose type matches pattern (trailing '*' as above). */
int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *pattern);

/* Broadcast an event to the clients listening for its type. */
int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data);

const char *ubus_strerror(int error);

#ifdef __cplusplus
}
#endif

#endif
