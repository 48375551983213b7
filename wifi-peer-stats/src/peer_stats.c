/* Event intake, link-quality metrics and average rate statistics. */
#include "peer_stats.h"

#include <netlink/attr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Attribute ids of the event; ATTR_MAX equals the highest id, so the parse table needs ATTR_MAX +
   1 entries. */
enum {
    ATTR_CACHE_TYPE = 1,
    ATTR_PEER_MAC = 2,
    ATTR_STATS_BUF = 3,
    ATTR_PEER_COOKIE = 4,
    ATTR_MAX = 4,
};

/* Values absent here, such as 2, fall to the switch's default and print nothing. */
enum {
    CACHE_RX_RATE = 0,
    CACHE_TX_RATE = 1,
    CACHE_RX_LINK_QUALITY = 3,
    CACHE_TX_LINK_QUALITY = 4,
    CACHE_AVG_RATE = 5,
};

/* Compared with the event's interface name by strncmp over all 16 bytes. */
static char interface_filter[PEER_STATS_IFNAME_LEN];

void peer_stats_set_interface(const char *ifname)
{
    /* The name and its terminator when shorter, its first 16 bytes
     * otherwise (then without a terminator: compared over 16 bytes). */
    memset(interface_filter, 0, sizeof interface_filter);
    memcpy(interface_filter, ifname, strnlen(ifname, sizeof interface_filter));
}

/* Reads 32-bit word number index, bytes index*4 to index*4+3, in host byte order; memcpy gives the
   read no alignment requirement. The caller must have checked the length first: for example, index
   15 reads bytes 60 to 63. */
uint32_t stats_word(const uint8_t *buf, size_t index)
{
    uint32_t w;
    memcpy(&w, buf + index * 4, sizeof w);
    return w;
}

void newline(void)
{
    putchar('\n');
}

/* Returns 1 and prints the notice when the payload is shorter than need; each printout passes the
   length that covers the furthest byte it reads. */
int buffer_too_short(const struct peer_event *ev, size_t need)
{
    if (ev->len >= need)
        return 0;
    printf("invalid buffer len, return");
    newline();
    return 1;
}

/* The 64-byte buffer caps count at 63. With with_puts set, puts adds its own newline, so the line
   ends in two newlines instead of one. */
void print_dots(int leading_newline, int count, int with_puts)
{
    char dots[64];
    if (count >= (int)sizeof dots)
        count = (int)sizeof dots - 1;
    memset(dots, '.', (size_t)count);
    dots[count] = '\0';
    if (leading_newline)
        putchar('\n');
    if (with_puts)
        puts(dots);
    else
        fputs(dots, stdout);
    newline();
}

/* Prints the rx (rx = 1) or tx (rx = 0) link-quality record, for lithium peers only. Every field
   lies in the first 80 bytes: the 64-bit byte count at offset 0, words by index up to 15 (ending
   at byte 63), and single bytes at 56, 57 and 72. */
static void print_link_quality(const struct peer_event *ev, int rx)
{
    if (!ev->lithium) {
        puts("Not supported in non-lithium platforms");
        newline();
        return;
    }
    if (buffer_too_short(ev, PEER_STATS_LINK_QUALITY_LEN))
        return;
    const uint8_t *b = ev->buf;
    const uint8_t *mac = ev->mac;
    uint64_t bytes;
    memcpy(&bytes, b, sizeof bytes);

    puts("\n");
    newline();
    puts(rx ? "========= PEER RX LINK QUALITY METRICS ========="
            : "========= PEER TX LINK QUALITY METRICS =========");
    newline();
    printf("PEER %02hhx:%02hhx:%02hhx:%02hhx%02hhx:%02hhx", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    newline();
    printf("num_ppdus: %u", stats_word(b, 2));
    newline();
    printf("bytes: %llu", (unsigned long long)bytes);
    newline();
    printf("phy_rate_actual_su: %u kbps", stats_word(b, 4));
    newline();
    printf("phy_rate_actual_mu: %u kbps", stats_word(b, 6));
    newline();
    printf("ofdma_usage: %u", stats_word(b, 7));
    newline();
    printf("mu_mimo_usage: %u", stats_word(b, 8));
    newline();
    printf("bw_usage_avg: %u MHz", (unsigned)b[56]);
    newline();
    printf("bw_usage_packets: 20MHz: %u 40MHz: %u 80MHz: %u 160MHz: %u",
           stats_word(b, 10), stats_word(b, 11), stats_word(b, 12), stats_word(b, 13));
    newline();
    /* rx and tx read the same byte and differ only in the label. */
    printf(rx ? "bw_usage_max: %u%%" : "bw_usage_max:: %u%%", (unsigned)b[57]);
    newline();
    printf(rx ? "su_rssi: %lu" : "ack_rssi: %lu", (unsigned long)stats_word(b, 15));
    newline();
    printf("pkt_error_rate: %u%%", (unsigned)b[72]);
    newline();
}

/* One 32-byte record of seven words. The rate sum over the PPDU count gives the average rate, and
   the SNR sum over its count gives the average SNR. Success over success plus failures gives the
   success percentage. A zero divisor prints 0. Example: low success 90, high word 0, fail 10 gives
   100 attempts and psr 90. */
static void print_avg_record(const char *mode, const uint8_t *rec)
{
    uint32_t ppdus = stats_word(rec, 0);
    uint32_t rate_sum = stats_word(rec, 1);
    uint32_t snr_count = stats_word(rec, 2);
    uint32_t snr_sum = stats_word(rec, 3);
    uint32_t success_lo = stats_word(rec, 4);
    /* Word 5 is the high half of the success count and word 4 the low half. */
    uint64_t success = (uint64_t)stats_word(rec, 5) << 32 | success_lo;
    uint32_t fail = stats_word(rec, 6);
    /* The attempt count adds in 32 bits, as the driver's counters do. */
    uint32_t attempts = success_lo + fail;
    uint32_t psr = attempts ? (uint32_t)(100 * success / attempts) : 0;
    printf(" %20s %15u %15u %15u %15u %15u", mode, ppdus ? rate_sum / ppdus : 0, ppdus,
           snr_count ? snr_sum / snr_count : 0, snr_count, psr);
    newline();
}

/* The buffer holds eight 32-byte records, four tx then four rx, each group in the order of modes,
   so 8 × 32 = 256 bytes is the length checked. */
static void print_avg_rate_stats(const struct peer_event *ev)
{
    static const char *const modes[4] = {"SU", "MU-MIMO", "MU-OFDMA", "MU-MIMO-OFDMA"};
    /* Setting this environment variable to any value turns this printout off. */
    if (getenv("SKIP_AVG_RATE_STATS"))
        return;
    if (buffer_too_short(ev, PEER_STATS_AVG_LEN))
        return;
    const uint8_t *mac = ev->mac;
    printf("peer %02hhx:%02hhx:%02hhx:%02hhx%02hhx:%02hhx", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    newline();
    printf(" %20s %15s %15s %15s %15s %15s", "mode", "rate(mbps)", "total ppdu", "snr value", "snr count",
           "psr value");
    newline();
    printf("Avg tx stats: ");
    newline();
    for (int i = 0; i < 4; ++i)
        print_avg_record(modes[i], ev->buf + i * 32);
    printf("Avg rx stats: ");
    newline();
    for (int i = 0; i < 4; ++i)
        print_avg_record(modes[i], ev->buf + (4 + i) * 32);
}

/* Silently drops events of another subcommand or interface. It parses the stream, checks the
   required attributes, and then fills a peer_event whose mac and buf point into data rather than
   holding copies. */
void peer_stats_event(char *ifname, uint32_t subcmd, uint8_t *data, size_t len)
{
    if (subcmd != PEER_STATS_SUBCMD || !ifname || strncmp(ifname, interface_filter, sizeof interface_filter) != 0)
        return;
    struct nlattr *tb[ATTR_MAX + 1];
    /* nla_parse takes an int length, hence the cap; a malformed stream prints Invalid event. */
    if (len > INT32_MAX || nla_parse(tb, ATTR_MAX, (struct nlattr *)data, (int)len, NULL) != 0) {
        puts("Invalid event");
        newline();
        return;
    }
    /* An attribute too short for its value counts as missing: reading it
     * would run past the attribute. */
    if (!tb[ATTR_CACHE_TYPE] || nla_len(tb[ATTR_CACHE_TYPE]) < 4) {
        printf("Cache type in NULL, return");
        newline();
        return;
    }
    if (!tb[ATTR_PEER_MAC] || nla_len(tb[ATTR_PEER_MAC]) < 6) {
        printf("Peer mac addr is null, return");
        newline();
        return;
    }
    /* The cookie and the buffer may have any length: the cookie is cut or zero-padded to 8 bytes,
       and each printout checks the buffer length itself. */
    if (!tb[ATTR_PEER_COOKIE]) {
        printf("peer cookie attribute is null, return");
        newline();
        return;
    }
    if (!tb[ATTR_STATS_BUF]) {
        printf(" stats buffer is null, return");
        newline();
        return;
    }

    struct peer_event ev;
    memset(&ev, 0, sizeof ev);
    size_t cookie_len = (size_t)nla_len(tb[ATTR_PEER_COOKIE]);
    memcpy(ev.cookie, nla_data(tb[ATTR_PEER_COOKIE]), cookie_len < 8 ? cookie_len : 8);
    /* A cookie of 4 bytes or fewer leaves byte 4 zero, so such a peer counts as non-lithium. */
    ev.lithium = ev.cookie[4] != 0;
    ev.mac = nla_data(tb[ATTR_PEER_MAC]);
    ev.buf = nla_data(tb[ATTR_STATS_BUF]);
    ev.len = (size_t)nla_len(tb[ATTR_STATS_BUF]);

    /* The type attribute was checked above to hold at least 4 bytes, so this u32 read stays inside
       it. */
    switch (nla_get_u32(tb[ATTR_CACHE_TYPE])) {
    case CACHE_RX_RATE:
        print_rx_rate_stats(&ev);
        break;
    case CACHE_TX_RATE:
        print_tx_rate_stats(&ev);
        break;
    case CACHE_RX_LINK_QUALITY:
        print_link_quality(&ev, 1);
        break;
    case CACHE_TX_LINK_QUALITY:
        print_link_quality(&ev, 0);
        break;
    case CACHE_AVG_RATE:
        print_avg_rate_stats(&ev);
        break;
    default:
        break;
    }
}
