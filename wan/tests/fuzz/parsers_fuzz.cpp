// Fuzz harness over the monitors' parsers of outside input: CIDR texts from
// the command line and from `ip`, the DHCP client's information file, the
// dnsmasq configuration rewrite and shell quoting. Built with libFuzzer
// under clang; the unit tests also run it over seeds and random inputs.
#include "conflict.h"
#include "mwan.h"
#include "wan_shell.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string cstr = text.substr(0, text.find('\0'));

    Cidr cidr;
    if (parse_cidr(cstr.c_str(), &cidr) == 0) {
        FallbackPlan plan = plan_fallback(cidr);
        (void)plan;
        if (!cidr_overlap(cidr, cidr))
            __builtin_trap();
    }

    char quoted[64];
    if (shell_quote(cstr.c_str(), quoted, sizeof quoted) == 0 && (quoted[0] != '\'' || quoted[strlen(quoted) - 1] != '\''))
        __builtin_trap();

    std::string rewritten = rewrite_dnsmasq_conf(text, "dhcp-range=tag:x,10.0.0.2,10.0.0.9,255.255.255.0,1h");
    if (rewritten.size() < strlen("dhcp-range="))
        __builtin_trap();

    if (size > 0) {
        FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (f) {
            DhcpInfo info;
            read_dhcp_info_stream(f, "fuzz", &info);
            fclose(f);
            if (strlen(info.router) >= sizeof info.router || strlen(info.subnet) >= sizeof info.subnet)
                __builtin_trap();
        }
    }
    return 0;
}
