// zemlink-client: the remote-access client daemon. It takes commands on its
// control socket, runs one connection attempt at a time on a thread of its
// own, keeps "connection-status.json" current every 5 seconds while a tunnel
// is up, and launches the outside wrapper for an automatic reconnect after
// the UDP echo keepalive gave up.
#pragma once

#include <cstddef>

// The program: "--udp-echo-daemon" runs the stand-alone keepalive, else the
// daemon on "--socket PATH" or "/tmp/zemlink-client.sock". 0 after an
// orderly stop, 255 when start-up fails.
int run_zemlink(int argc, char **argv);

// The keepalive as a process of its own; its exit status.
int run_udp_echo_daemon(int argc, char **argv);

// Starts program ("/usr/bin/zemlink-client-cli") with "connect TOKEN SECRET
// SITE" without waiting for it. No code of ours runs between fork and exec.
// The child's pid, or -1.
int spawn_reconnect(const char *program, const char *token, const char *secret, const char *site);

// The first UUID in an invitation URL; false when there is none.
bool extract_uuid_secret(const char *url, char *uuid, size_t size);

// base64url(SHA-512(scrypt(uuid, salt, 16384, 8, 1, 64))) without padding:
// 86 characters. 0 or -1.
int derive_token_from_secret(const char *uuid, const char *salt, char *out, size_t size);
