// A UDP socket of the tests' doubles: bound to 127.0.0.1 on a free port,
// with a receive time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <random>

inline int bind_loopback_udp(int *port, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A UDP port on 127.0.0.1 that nothing holds now, for the code under test to
// bind itself. It lies below the kernel's ephemeral range: a port from that
// range, once the probe lets it go, is handed to the next socket any test
// binds without naming a port; one below it is only taken by a bind that
// names it, and the choice is random among thousands.
inline int unused_loopback_udp_port()
{
    int low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1)
            low = 32768;
        fclose(f);
    }
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int i = 0; i < 200 && low > 11000; ++i) {
        int port = std::uniform_int_distribution<int>(10000, low - 1)(pick);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (free)
            return port;
    }
    int port = 0;
    close(bind_loopback_udp(&port, 0));
    return port;
}
