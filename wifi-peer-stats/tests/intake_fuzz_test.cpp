/*
 * Drives the fuzz entry point with hand-built events and with randomly mutated copies of them,
 * checking only that the intake survives every input. put_attr and event build attribute streams
 * (length and type low byte first, then payload, padded to 4 bytes). These serve as seeds for a
 * fixed-seed mutation loop. Meanwhile stdout goes to /dev/null.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// The length counts the 4-byte header plus the unpadded payload: a 6-byte MAC gives length 10,
// then two padding bytes bring the stream to a multiple of 4.
void put_attr(std::vector<uint8_t> &out, uint16_t type, const std::vector<uint8_t> &payload)
{
    uint16_t len = static_cast<uint16_t>(4 + payload.size());
    out.push_back(len & 0xff);
    out.push_back(len >> 8);
    out.push_back(type & 0xff);
    out.push_back(type >> 8);
    out.insert(out.end(), payload.begin(), payload.end());
    while (out.size() % 4)
        out.push_back(0);
}

// Attribute types 1 to 4 match the intake's cache type, MAC, buffer and cookie ids; a type_len
// below 4 or a mac_len below 6 yields attributes the intake must reject.
std::vector<uint8_t> event(uint32_t cache_type, size_t buf_len, size_t cookie_len, size_t type_len = 4,
                           size_t mac_len = 6)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> type(type_len);
    std::memcpy(type.data(), &cache_type, std::min<size_t>(type_len, 4));
    put_attr(out, 1, type);
    put_attr(out, 2, std::vector<uint8_t>(mac_len, 0xab));
    put_attr(out, 3, std::vector<uint8_t>(buf_len, 0x5a));
    put_attr(out, 4, std::vector<uint8_t>(cookie_len, 0x01));
    return out;
}

} // namespace

TEST(PeerStatsIntake, survives_short_attributes_and_random_streams)
{
    // The printouts go to stdout; keep them out of the test log.
    fflush(stdout);
    // The saved descriptor restores stdout at the end of the test.
    int saved = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 1);
    close(null_fd);

    // Types 2 and 6 have no printout, so they reach the switch's default branch.
    std::vector<std::vector<uint8_t>> seeds;
    // Every cache type with every buffer just short of, at and past its
    // length, short cookies (platform flag missing) and short fixed fields.
    for (uint32_t type = 0; type <= 6; ++type)
        for (size_t len : {0, 1, 79, 80, 255, 256, 423, 424, 2919, 2920, 2921})
            for (size_t cookie : {0, 3, 5, 8, 12})
                seeds.push_back(event(type, len, cookie));
    // A 2-byte type attribute and a 3-byte MAC, each too short for the intake's checks.
    seeds.push_back(event(0, 2920, 8, 2));
    seeds.push_back(event(1, 424, 8, 4, 3));
    seeds.push_back({});
    seeds.push_back({0xff, 0xff, 0x01, 0x00});
    for (const auto &seed : seeds)
        LLVMFuzzerTestOneInput(seed.data(), seed.size());

    // The fixed seed feeds the same inputs on every run.
    std::mt19937 rng(4242);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> input = seeds[rng() % seeds.size()];
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips && !input.empty(); ++f)
            input[rng() % input.size()] = static_cast<uint8_t>(rng());
        // About a quarter of the inputs are also truncated, cutting attributes mid-way.
        if (!input.empty() && rng() % 4 == 0)
            input.resize(rng() % input.size());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }

    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}
