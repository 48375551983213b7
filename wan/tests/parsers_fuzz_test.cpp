/*
 * Runs the parser fuzz harness inside the unit tests: every fixed seed and then 3000 pseudo-random
 * inputs go through LLVMFuzzerTestOneInput, with standard error sent to /dev/null and restored
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Each input also checks the parsers' properties (see the harness): a broken
// one traps, which fails this test.
TEST(WanParsers, survive_seed_and_random_inputs_and_keep_their_properties)
{
    // Keep the parsers' error lines out of the test log.
    fflush(stderr);
    // Kept so that standard error can be put back at the end.
    int saved = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 2);
    close(null_fd);
    const std::string seeds[] = {
        "192.168.1.77/24", "10.0.0.0/8", "1.2.3.4/33", "/", "1.2.3.4/", "999.1.1.1/8",
        "10.0.0.0/8 10.1.0.0/16", "10.1.0.0/16 10.0.0.0/8", "192.168.0.0/30 192.168.0.4/30",
        "u_router=\"10.0.0.1\"\nu_subnet='255.255.255.0'\n", "u_router='\n", "=\n==\n",
        std::string(300, 'x') + "\nu_router=1.2.3.4\n", "dhcp-range=a\ndhcp-range=b", "dhcp-range=\n\n",
        std::string("a\0b", 3), "it's", "''", "a'b'c", "u_router=\"10.0.0.1 10.0.0.2\"\n",
        "x\ndhcp-range=a\ny\ndhcp-range=b\nz", "# note\n#dhcp-range=old\nport=0\n\ndhcp-range=x\n",
    };
    for (const std::string &seed : seeds)
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(seed.data()), seed.size());

    // A fixed seed gives the same inputs on every run.
    std::mt19937 rng(12345);
    const char alphabet[] = "0123456789./=\n'\"u_routersubnetdhcp-range #;$`\\";
    for (int i = 0; i < 3000; ++i) {
        std::string input(rng() % 80, '\0');
        for (char &c : input)
            c = (rng() % 8 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % (sizeof alphabet - 1)];
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
}
