/*
 * Runs the configuration fuzz entry point as an ordinary unit test: each round takes one of three
 * seeds (a configuration with odd values, a base64 text and a tab-separated dump), applies a few
 * fuzz_mutate edits and hands the result to LLVMFuzzerTestOneInput.
 */
#include "fuzz_mutate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// A bounded random walk over mutated configurations; under ASan any overrun
// of a field or line buffer ends the run.
TEST(WgConfigFuzz, random_and_mutated_texts_are_handled_within_bounds)
{
    const std::string seeds[] = {
        "[Interface]\nAddress = 10.0.0.2/24, fd00::2/64\nDNS = 1.1.1.1,,8.8.8.8\nKillSwitch = maybe\n"
        "[Peer]\nPublicKey = mv+sZjPN7Pr7u61SNRo/aE3dtXfWvYHaWbUQ7J4dy0Y=\nEndpoint = [fd00::1]:51820\n"
        "AllowedIPs = 0.0.0.0/0, ::/0\n",
        "W1BlZXJdCkVuZHBvaW50ID0gYToxCg==",
        "priv\tpub\t1\toff\npeer\t\t\t\t5\t6\t7\t8\t9\t10\t11\n",
    };
    // The fixed seed makes every run replay the same 3000 texts, so a failure can be reproduced.
    std::mt19937 rng(1234);
    const std::string alphabet = "[]=,/#\n\r\t :abcdefIPeerntrfac0123456789+=";
    for (int i = 0; i < 3000; ++i) {
        std::string text = seeds[i % 3];
        // One to eight edits per round keep each text close enough to its seed that the parsers
        // still reach their deeper branches.
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            fuzz_mutate(text, rng, alphabet, 300);
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
}
