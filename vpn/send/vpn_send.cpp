// One-shot sender of a control command: connects to the daemon's socket,
// sends the first argument unchanged, prints the reply.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef VPN_SEND_DEFAULT_PATH
#error "VPN_SEND_DEFAULT_PATH names the daemon's socket"
#endif

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: %s <json_data> [socket_path]\n", argv[0]);
        return 1;
    }
    const char *path = argc >= 3 ? argv[2] : VPN_SEND_DEFAULT_PATH;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "Error creating socket: %s\n", strerror(errno));
        return 1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "Error connecting to %s: %s\n", path, strerror(errno));
        close(fd);
        return 1;
    }
    // Commands carry credentials: only a daemon of root's or our own user
    // may receive them, never whoever put a socket at the path.
    struct ucred peer;
    socklen_t peer_len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        fprintf(stderr, "Error connecting to %s: %s\n", path, "socket not owned by root or the current user");
        close(fd);
        return 1;
    }
    size_t len = strlen(argv[1]);
    if (send(fd, argv[1], len, MSG_NOSIGNAL) < 0) {
        fprintf(stderr, "Error sending data: %s\n", strerror(errno));
        close(fd);
        return 1;
    }
    char reply[8192];
    ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
    if (n < 0) {
        fprintf(stderr, "Error receiving response: %s\n", strerror(errno));
        close(fd);
        return 1;
    }
    reply[n] = '\0';
    printf("%s\n", reply);
    close(fd);
    return 0;
}
