// IPv4 network arithmetic of the conflict monitor.
#include "conflict.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// inet_ntop needs network byte order, hence the htonl. If it fails, for example because the buffer
// is smaller than the 16 bytes a dotted quad needs, the output becomes an empty string rather than
// being left unset.
void format_ipv4(uint32_t host_order, char *out, size_t size)
{
    struct in_addr addr;
    addr.s_addr = htonl(host_order);
    if (!inet_ntop(AF_INET, &addr, out, static_cast<socklen_t>(size)) && size > 0)
        out[0] = '\0';
}

int parse_cidr(const char *text, Cidr *out)
{
    char copy[64];
    // Text of 64 characters or more is rejected instead of being cut, so a truncated address is
    // never parsed.
    if (strlen(text) >= sizeof copy) {
        fprintf(stderr, "[ERROR] Invalid CIDR format: %s (expected IP/prefix)\n", text);
        return -1;
    }
    snprintf(copy, sizeof copy, "%s", text);
    char *slash = strchr(copy, '/');
    if (!slash) {
        fprintf(stderr, "[ERROR] Invalid CIDR format: %s (expected IP/prefix)\n", text);
        return -1;
    }
    *slash = '\0';
    struct in_addr addr;
    if (inet_pton(AF_INET, copy, &addr) != 1) {
        fprintf(stderr, "[ERROR] Invalid IP address: %s\n", copy);
        return -1;
    }
    const char *prefix_text = slash + 1;
    char *end = nullptr;
    errno = 0;
    long prefix = strtol(prefix_text, &end, 10);
    if (end == prefix_text || *end != '\0' || errno == ERANGE || prefix < 0 || prefix > 32) {
        fprintf(stderr, "[ERROR] Invalid prefix length: %s\n", prefix_text);
        return -1;
    }
    out->prefix = static_cast<int>(prefix);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the
    // mask is 0xffffff00.
    out->netmask = prefix == 0 ? 0u : 0xffffffffu << (32 - prefix);
    out->network = ntohl(addr.s_addr) & out->netmask;
    char network[INET_ADDRSTRLEN];
    format_ipv4(out->network, network, sizeof network);
    snprintf(out->text, sizeof out->text, "%s/%d", network, out->prefix);
    return 0;
}

bool cidr_overlap(const Cidr &a, const Cidr &b)
{
    return a.network == (b.network & a.netmask) || b.network == (a.network & b.netmask);
}

FallbackPlan plan_fallback(const Cidr &fallback)
{
    uint32_t net = fallback.network;
    uint32_t bcast = net | ~fallback.netmask;
    uint32_t n = bcast - net + 1;
    // For a /24, n is 256, the start offset is 64 and the end offset is 51, so DHCP runs from .64
    // to .204. For a /30 both offsets are 2, which gives an empty range, so the fallback below
    // makes start and end both net+2.
    uint32_t start_offset = n < 12 ? 2 : (n / 4 > 100 ? 100 : n / 4);
    uint32_t end_offset = n < 15 ? 2 : (n / 5 > 55 ? 55 : n / 5);
    FallbackPlan plan;
    plan.dhcp_start = net + start_offset;
    if (net + 1 >= plan.dhcp_start)
        plan.dhcp_start = net + 2;
    plan.dhcp_end = bcast - end_offset;
    if (plan.dhcp_end <= plan.dhcp_start) {
        plan.dhcp_start = net + n / 2;
        plan.dhcp_end = bcast - 1;
    }
    plan.lan_address = net + 1;
    return plan;
}
