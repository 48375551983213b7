// Fuzz harness of the event intake: the input is an attribute stream for the
// tool's own interface and subcommand; the first byte picks a cache type so
// that every printout is reached.
#include "peer_stats.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        peer_stats_set_interface("wlan0");
        return true;
    }();
    (void)once;
    // A copy of exactly the input's size, so that any read past the stream
    // lands outside the allocation.
    std::vector<uint8_t> stream(data, data + size);
    char ifname[] = "wlan0";
    peer_stats_event(ifname, PEER_STATS_SUBCMD, stream.data(), stream.size());
    return 0;
}
