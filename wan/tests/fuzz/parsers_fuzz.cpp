// Fuzz harness over the monitors' parsers of outside input: CIDR texts from
// the command line and from `ip`, the DHCP client's information file, the
// dnsmasq configuration rewrite and shell quoting. Built with libFuzzer
// under clang; the unit tests also run it over seeds and random inputs.
// Besides surviving every input, each parser keeps properties a caller
// relies on; a broken one traps.
#include "conflict.h"
#include "mwan.h"
#include "wan_shell.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// What sh makes of one single-quoted word from shell_quote(); "" and false
// for anything that is not exactly such a word.
bool unquote(const std::string &word, std::string *out)
{
    out->clear();
    size_t i = 0;
    while (i < word.size()) {
        if (word[i] == '\'') {
            size_t close = word.find('\'', i + 1);
            if (close == std::string::npos)
                return false;
            out->append(word, i + 1, close - i - 1);
            i = close + 1;
        } else if (word.compare(i, 2, "\\'") == 0) {
            out->push_back('\'');
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 1;
    }
    return lines;
}

void check_cidrs(const std::string &first, const std::string &second)
{
    Cidr a;
    if (parse_cidr(first.c_str(), &a) != 0)
        return;
    require(a.prefix >= 0 && a.prefix <= 32);
    require((a.network & ~a.netmask) == 0);
    // Its own text parses back to the same network.
    Cidr again;
    require(parse_cidr(a.text, &again) == 0 && again.network == a.network && again.prefix == a.prefix);
    require(cidr_overlap(a, a));
    if (a.prefix <= 30) {
        FallbackPlan plan = plan_fallback(a);
        uint32_t broadcast = a.network | ~a.netmask;
        require(plan.lan_address == a.network + 1);
        require(plan.lan_address < plan.dhcp_start && plan.dhcp_start <= plan.dhcp_end && plan.dhcp_end < broadcast);
    }
    Cidr b;
    if (parse_cidr(second.c_str(), &b) == 0)
        require(cidr_overlap(a, b) == cidr_overlap(b, a));
}

void check_rewrite(const std::string &text)
{
    static const char kRange[] = "dhcp-range=tag:x,10.0.0.2,10.0.0.9,255.255.255.0,1h";
    const std::string marked = std::string(kRange) + "  # AUTO-GENERATED (WAN/LAN conflict fallback)";
    std::vector<std::string> kept;
    size_t ranges = 0;
    for (const std::string &line : lines_of(text)) {
        if (line.compare(0, 11, "dhcp-range=") == 0)
            ++ranges;
        else
            kept.push_back(line);
    }
    std::vector<std::string> out_kept;
    size_t out_marked = 0;
    for (const std::string &line : lines_of(rewrite_dnsmasq_conf(text, kRange))) {
        if (line == marked)
            ++out_marked;
        else
            out_kept.push_back(line);
    }
    // Every other line stays, in order; each range line becomes the marked
    // one, which is appended when there was none.
    require(out_kept == kept);
    require(out_marked == (ranges == 0 ? 1 : ranges));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string cstr = text.substr(0, text.find('\0'));

    size_t split = cstr.find(' ');
    check_cidrs(cstr.substr(0, split), split == std::string::npos ? cstr : cstr.substr(split + 1));

    char quoted[64];
    std::string unquoted;
    if (shell_quote(cstr.c_str(), quoted, sizeof quoted) == 0)
        require(unquote(quoted, &unquoted) && unquoted == cstr);
    else
        require(quoted[0] == '\0');

    check_rewrite(text);

    if (size > 0) {
        FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (f) {
            DhcpInfo info;
            read_dhcp_info_stream(f, "fuzz", &info);
            fclose(f);
            // Values are taken from the input whole, never cut or made up.
            require(strlen(info.router) < sizeof info.router && strlen(info.subnet) < sizeof info.subnet);
            require(text.find(info.router) != std::string::npos && text.find(info.subnet) != std::string::npos);
        }
    }
    return 0;
}
