// Fuzz harness of zemlink-client's readers of outside input: the CONNECT
// response and request ids of the cloud service, and STUN messages and URLs.
// With clang (ZEMLINK_FUZZER): -fsanitize=fuzzer; here the unit tests run it
// over mutated seeds.
#include "stun.h"
#include "zk_cloud.h"

#include <cstddef>
#include <cstdint>
#include <string>

int zemlink_fuzz_one(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    static connect_response response;
    char client_ip[64];
    parse_connect_response(text.c_str(), &response, client_ip, sizeof client_ip);
    char id[512], url[512];
    if (extract_request_id(200, text.c_str(), text.c_str(), id, sizeof id))
        poll_url_for("https://svc.example:8443", id, url, sizeof url);

    char host[256];
    int port = 0;
    parse_stun_url(text.c_str(), host, sizeof host, &port);
    parse_xor_mapped_address(data, size, host, sizeof host, &port);
    bool integrity = false, has_data = false;
    stun_scan_attributes(data, size, &integrity, &has_data);
    stun_integrity_valid(data, size, "secret");
    is_stun_binding_request(data, size);
    is_stun_binding_success(data, size);
    return 0;
}

#ifdef ZEMLINK_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return zemlink_fuzz_one(data, size);
}
#endif
