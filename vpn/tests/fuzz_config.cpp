// Fuzz harness of the configuration readers: any text, any base64, then the
// checks. With clang: -fsanitize=fuzzer; here it also runs over a corpus.
#include "wg_config.h"
#include "wgvpn_daemon.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    wg_config config;
    if (parse_wg_config_text(text.c_str(), &config) == 0)
        validate_config(&config);
    if (parse_wg_config_from_base64(text.c_str(), &config) == 0)
        validate_config(&config);
    wg_stats_rec stats = {};
    parse_wg_dump(text.c_str(), &stats);
    return 0;
}
