// Fuzz harness of the BLE tools' radio input: an HCI event packet as read
// from the socket, split into its first advertising report, whose data then
// goes through the beacon parser; the raw input goes through the parser too.
#include "beacon_ad.h"
#include "radio.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's size: a read past it leaves the heap block.
    std::vector<uint8_t> packet(data, data + size);
    struct radio_adv_report ev;
    struct advertised st;
    std::memset(&st, 0, sizeof st);
    if (radio_parse_le_event(packet.data(), packet.size(), &ev) == 0 && ev.info)
        beacon_parse_ad(ev.info->data, ev.info->length, &st);
    beacon_parse_ad(packet.data(), packet.size(), &st);
    return 0;
}
