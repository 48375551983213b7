// Command line caller of the bus.
//
// usage: ubus [-s <socket>] [-t <seconds>] [-v] <command> ...
//   call <object> <method> [<json object>]   print each reply as JSON
//   list [<pattern>]                         object names (-v: with methods)
//   send <type> [<json object>]              broadcast an event
//   listen [<pattern>...]                    print events as JSON lines
// The exit status of call is the call's status (0 success), or 12 (parse
// error) when a reply of a successful call cannot be shown.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blobjson/blobmsg_json.h"
#include "libubus.h"

namespace {

const char* g_socket = nullptr;
// In seconds. call always arms the timer with this value, while listen arms it only when the value
// is above zero.
int g_timeout = 30;
bool g_verbose = false;
// Set by whichever loop callback ends the loop, then returned by run_loop.
int g_status = 0;
bool g_unshown = false;  // a reply could not be printed

void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [-s <socket>] [-t <seconds>] [-v] call <object> <method> [<json>] | list [<pattern>] | "
               "send <type> [<json>] | listen [<pattern>...]\n",
               self);
}

// Resets b even when no JSON is given, so the command still sends a valid empty message. The
// caller frees b on both the success and the failure path.
bool parse_args(blob_buf* b, const char* json) {
  blob_buf_init(b, 0);
  if (!json) return true;
  if (!blobmsg_add_json_from_string(b, json)) {
    std::fprintf(stderr, "Failed to parse message data\n");
    return false;
  }
  return true;
}

// The formatter refuses a message that nests too deep (or runs out of
// memory); such a message is reported, never printed in part.
void on_data(ubus_request*, int, blob_attr* msg) {
  char* text = blobmsg_format_json_with_cb(msg, true, nullptr, nullptr, 0);
  // The flag is checked only after the loop ends, so an unprintable reply turns the exit status
  // into a parse error only when the call itself succeeded.
  if (!text) {
    std::fprintf(stderr, "Reply data cannot be shown (nested too deep or out of memory)\n");
    g_unshown = true;
    return;
  }
  std::printf("%s\n", text);
  // Flushed per reply so a reader on a pipe sees each reply as it arrives.
  std::fflush(stdout);
  std::free(text);
}
void on_complete(ubus_request*, int ret) {
  g_status = ret;
  uloop_end();
}
void on_timeout(uloop_timeout*) {
  g_status = UBUS_STATUS_TIMEOUT;
  uloop_end();
}
void on_lost(ubus_context*) {
  g_status = UBUS_STATUS_CONNECTION_FAILED;
  uloop_end();
}

// Runs uloop until on_complete, on_timeout or on_lost stops it. The timer lives on this stack
// frame and is cancelled before return, so it cannot fire later. With -t 5 it is set to 5000 ms;
// main caps the value so this product cannot overflow int.
int run_loop(ubus_context* ctx, bool timed) {
  uloop_timeout timer{};
  timer.cb = on_timeout;
  if (timed) uloop_timeout_set(&timer, g_timeout * 1000);
  ctx->connection_lost = on_lost;
  uloop_fd_add(&ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
  uloop_run();
  uloop_timeout_cancel(&timer);
  return g_status;
}

int cmd_call(ubus_context* ctx, int argc, char** argv) {
  // -1 stands for wrong argument count; main then prints usage and exits with 2.
  if (argc < 2 || argc > 3) return -1;
  uint32_t id = 0;
  int status = ubus_lookup_id(ctx, argv[0], &id);
  if (status != UBUS_STATUS_OK) return status;
  blob_buf b{};
  if (!parse_args(&b, argc == 3 ? argv[2] : nullptr)) {
    blob_buf_free(&b);
    return UBUS_STATUS_PARSE_ERROR;
  }
  ubus_request req{};
  status = ubus_invoke_async_fd(ctx, id, argv[1], b.head, &req, -1);
  blob_buf_free(&b);
  if (status != UBUS_STATUS_OK) return status;
  req.data_cb = on_data;
  req.complete_cb = on_complete;
  // For example, status 0 with one reply that could not be formatted gives UBUS_STATUS_PARSE_ERROR
  // (12) instead of 0.
  ubus_complete_request_async(ctx, &req);
  status = run_loop(ctx, true);
  return status == UBUS_STATUS_OK && g_unshown ? UBUS_STATUS_PARSE_ERROR : status;
}

void on_object(ubus_context*, ubus_object_data* obj, void*) {
  if (!g_verbose) {
    std::printf("%s\n", obj->path);
    return;
  }
  std::printf("'%s' @%08x\n", obj->path, obj->id);
  auto* pos = static_cast<unsigned char*>(blob_data(obj->signature));
  size_t left = blob_len(obj->signature);
  // Walks the signature by hand and stops at the first member whose padded length exceeds the
  // bytes left or whose raw length is below a header, so a malformed signature is never read past
  // its end. Only members that pass the check as strings are printed.
  while (left >= 4) {
    auto* m = reinterpret_cast<blob_attr*>(pos);
    if (blob_pad_len(m) > left || blob_raw_len(m) < 4) break;
    if (blobmsg_check_attr(m, false) && blobmsg_type(m) == BLOBMSG_TYPE_STRING)
      std::printf("\t\"%s\"\n", static_cast<char*>(blobmsg_data(m)));
    pos += blob_pad_len(m);
    left -= blob_pad_len(m);
  }
}

int cmd_list(ubus_context* ctx, int argc, char** argv) {
  if (argc > 1) return -1;
  return ubus_lookup(ctx, argc == 1 ? argv[0] : nullptr, on_object, nullptr);
}

int cmd_send(ubus_context* ctx, int argc, char** argv) {
  if (argc < 1 || argc > 2) return -1;
  blob_buf b{};
  if (!parse_args(&b, argc == 2 ? argv[1] : nullptr)) {
    blob_buf_free(&b);
    return UBUS_STATUS_PARSE_ERROR;
  }
  const int status = ubus_send_event(ctx, argv[0], b.head);
  blob_buf_free(&b);
  return status;
}

// The event type goes through jansson's quoting, so a type with quotes or control characters still
// gives a valid JSON key.
void on_event(ubus_context*, ubus_event_handler*, const char* type, blob_attr* msg) {
  json_t* name = json_string(type);
  char* text = blobmsg_format_json_with_cb(msg, true, nullptr, nullptr, -1);
  if (!text) {
    char* quoted = json_dumps(name, JSON_ENCODE_ANY);
    std::fprintf(stderr, "Event %s cannot be shown (nested too deep or out of memory)\n", quoted ? quoted : "\"\"");
    std::free(quoted);
    json_decref(name);
    return;
  }
  char* quoted = json_dumps(name, JSON_ENCODE_ANY);
  std::printf("{ %s: %s }\n", quoted ? quoted : "\"\"", text);
  std::fflush(stdout);
  std::free(quoted);
  json_decref(name);
  std::free(text);
}

int cmd_listen(ubus_context* ctx, int argc, char** argv) {
  // Static, so the registered handler stays valid until main frees the context.
  static ubus_event_handler handler{on_event};
  if (argc == 0) {
    const int status = ubus_register_event_handler(ctx, &handler, "*");
    if (status != UBUS_STATUS_OK) return status;
  }
  for (int i = 0; i < argc; ++i) {
    const int status = ubus_register_event_handler(ctx, &handler, argv[i]);
    if (status != UBUS_STATUS_OK) return status;
  }
  std::fprintf(stderr, "listening\n");
  const int status = run_loop(ctx, g_timeout > 0);
  // A timeout is the normal end of a timed listen, so it counts as success.
  return status == UBUS_STATUS_TIMEOUT ? UBUS_STATUS_OK : status;
}

}  // namespace

int main(int argc, char** argv) {
  int opt;
  // The leading '+' stops option parsing at the first non-option, so options after the command
  // word are left to the command.
  while ((opt = getopt(argc, argv, "+s:t:vh")) != -1) {
    switch (opt) {
      case 's':
        g_socket = optarg;
        break;
      case 't': {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(optarg, &end, 10);
        // Rejects empty text, trailing characters, negatives and any value whose millisecond count
        // would overflow int. With a 32-bit int the limit is 2147483 seconds.
        if (errno || !end || *end || v < 0 || v > INT_MAX / 1000) {
          std::fprintf(stderr, "Invalid timeout \"%s\"\n", optarg);
          return 2;
        }
        g_timeout = static_cast<int>(v);
        break;
      }
      case 'v':
        g_verbose = true;
        break;
      default:
        usage(argv[0]);
        // -h prints usage and exits 0, while any unknown option exits 2.
        return opt == 'h' ? 0 : 2;
    }
  }
  if (optind >= argc) {
    usage(argv[0]);
    return 2;
  }
  const std::string command = argv[optind];
  int (*run)(ubus_context*, int, char**) = nullptr;
  if (command == "call") run = cmd_call;
  if (command == "list") run = cmd_list;
  if (command == "send") run = cmd_send;
  if (command == "listen") run = cmd_listen;
  if (!run) {
    std::fprintf(stderr, "Unknown command \"%s\"\n", command.c_str());
    usage(argv[0]);
    return 2;
  }
  uloop_init();
  ubus_context* ctx = ubus_connect(g_socket);
  if (!ctx) {
    std::fprintf(stderr, "Failed to connect to ubus\n");
    return UBUS_STATUS_CONNECTION_FAILED;
  }
  // The command receives only the words after its own name.
  const int status = run(ctx, argc - optind - 1, argv + optind + 1);
  ubus_free(ctx);
  uloop_done();
  // Only the argument-count checks return a negative value.
  if (status < 0) {
    usage(argv[0]);
    return 2;
  }
  if (status != UBUS_STATUS_OK) std::fprintf(stderr, "Command failed: %s\n", ubus_strerror(status));
  return status;
}
