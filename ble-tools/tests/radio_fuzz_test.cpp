/*
 * Tests radio_parse_le_event and beacon_parse_ad on hand-built LE advertising report events. The
 * fuzz entry point then gets its seed packets and 5000 randomly mutated or truncated copies, and
 * that test passes as long as nothing crashes. Inputs start as hex strings, which report() wraps
 * into complete event packets as read from the socket.
 */
#include <gtest/gtest.h>

#include "beacon_ad.h"
#include "radio.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    // Digits are read in pairs, so a trailing odd digit is dropped; a pair that is not hex makes
    // stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// An LE advertising report event as the socket delivers it.
std::vector<uint8_t> report(const std::string &ad_hex, int8_t rssi)
{
    std::vector<uint8_t> ad = from_hex(ad_hex);
    // The bytes are packet type 0x04, the LE meta event code 0x3e, a length patched below,
    // subevent 0x02, one report, event type and address type 0, address bytes 1 to 6, and then the
    // data length.
    std::vector<uint8_t> p = {0x04, 0x3e, 0, 0x02, 1, 0x00, 0x00, 1, 2, 3, 4, 5, 6,
                              static_cast<uint8_t>(ad.size())};
    for (uint8_t b : ad)
        p.push_back(b);
    p.push_back(static_cast<uint8_t>(rssi));
    // The length byte counts everything after the three header bytes: with beacon_ad's 32 data
    // bytes the packet is 47 bytes and p[2] is 44.
    p[2] = static_cast<uint8_t>(p.size() - 3);
    return p;
}

// AD elements are each a length then a type: a type 0x09 element that the first test reads back as
// the model, and three type 0x16 elements that it expects to fill the mac, firmware and IPv4
// fields.
const std::string beacon_ad = "0609" "5a454e5441" "09162a250a0b0c0d0e0f" "06162b20010203" "07161820c0a80114";

} // namespace

TEST(BeaconRadioInput, reads_reports_and_beacon_fields)
{
    struct radio_adv_report ev;
    std::vector<uint8_t> pkt = report(beacon_ad, -42);
    ASSERT_EQ(radio_parse_le_event(pkt.data(), pkt.size(), &ev), 0);
    ASSERT_NE(ev.info, nullptr);
    EXPECT_EQ(ev.rssi, -42);

    struct advertised st;
    std::memset(&st, 0, sizeof st);
    ASSERT_TRUE(beacon_parse_ad(ev.info->data, ev.info->length, &st));
    EXPECT_STREQ(st.model, "ZENTA");
    const uint8_t mac[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, fw[3] = {1, 2, 3}, ip[4] = {192, 168, 1, 20};
    EXPECT_EQ(std::memcmp(st.mac, mac, 6), 0);
    EXPECT_EQ(std::memcmp(st.firmware, fw, 3), 0);
    EXPECT_EQ(std::memcmp(st.ipv4, ip, 4), 0);
    // Of the three service-data fields, only the mac one is expected to set a flag.
    EXPECT_EQ(st.flags, FLAG_MAC_SEEN);

    // A report whose data length runs past the packet yields no report.
    pkt = report(beacon_ad, -42);
    // A data length of 200 makes 11 + 200 + 1 exceed the packet's 44 parameter bytes, so the
    // parser leaves info NULL.
    pkt[13] = 200;
    ASSERT_EQ(radio_parse_le_event(pkt.data(), pkt.size(), &ev), 0);
    EXPECT_EQ(ev.info, nullptr);
    // Too short for an LE meta event at all.
    EXPECT_EQ(radio_parse_le_event(pkt.data(), 3, &ev), -1);
    // An element that runs past the data is refused.
    std::vector<uint8_t> overrun = from_hex("0609" "5a454e5441" "0509");
    std::memset(&st, 0, sizeof st);
    // The trailing 0509 declares 5 bytes, but only its type byte follows.
    EXPECT_FALSE(beacon_parse_ad(overrun.data(), overrun.size(), &st));
}

TEST(BeaconRadioInput, survives_seed_and_random_packets)
{
    // The seeds cover empty data, truncated elements, long data, packets shorter than a report, a
    // declared length of 0xff, and an empty input.
    std::vector<std::vector<uint8_t>> seeds = {
        report(beacon_ad, -40), report("", 0), report("0201", 1), report("ff16", 2), report("0416", 3),
        report("0516212001", 4), report("1107" + std::string(32, 'a'), 5), report("0307aabb", 6),
        report(std::string(62, 'f'), 7), {0x04, 0x3e, 0x01, 0x02}, {0x04, 0x3e, 0xff, 0x02, 0x01}, {},
    };
    for (const auto &seed : seeds)
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
    // The fixed seed repeats the same inputs on every run.
    std::mt19937 rng(2026);
    for (int i = 0; i < 5000; ++i) {
        std::vector<uint8_t> input = seeds[rng() % seeds.size()];
        // One to six random positions are overwritten in each copy.
        for (int f = 0, flips = 1 + static_cast<int>(rng() % 6); f < flips && !input.empty(); ++f)
            input[rng() % input.size()] = static_cast<uint8_t>(rng());
        // About a quarter of the inputs are also cut to a random shorter length, possibly to zero
        // bytes.
        if (!input.empty() && rng() % 4 == 0)
            input.resize(rng() % input.size());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}
