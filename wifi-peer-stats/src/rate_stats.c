/* Receive and transmit rate statistics printouts. */
#include "peer_stats.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Layout in 32-bit words. Rx has 10 entries of 73 words (730 words, 2920 bytes); word 0 of each
   entry holds rix in its low 16 bits, or UNUSED_ENTRY for an empty slot, and chain RSSI starts at
   word 9. Tx has 10 entries of 8 words (words 0 to 79), then per-TID sojourn sums at 81 to 88,
   counts at 89 to 96 and averages at 98 to 105, ending at byte 424. */
enum {
    RX_ENTRIES = 10,
    RX_ENTRY_WORDS = 73,
    RX_CHAIN_BASE = 9,
    TX_ENTRIES = 10,
    TX_ENTRY_WORDS = 8,
    TX_SOJOURN_SUM = 81,
    TX_SOJOURN_COUNT = 89,
    TX_SOJOURN_AVG = 98,
    UNUSED_ENTRY = 0xFFFFFFFFu,
};

/* Eight sub-channel columns for lithium peers; the short set of four is for the others. */
static const char *const chain_columns[8] = {
    "p20", "e20", "e40 low20", "e40 high20", "ext80 low20", "ext80 low_high20", "ext80 high_low20", "ext80 high20",
};
static const char *const short_chain_columns[4] = {"p20", "e20", "e40", "e80"};

/* Fills labels with "rssi N <column>" for columns first..first+3. */
static void chain_labels(char labels[4][32], int chain, const char *const *columns, int first)
{
    /* snprintf cuts each label to 31 characters plus its terminator. */
    for (int i = 0; i < 4; ++i)
        snprintf(labels[i], sizeof labels[i], "rssi %d %s", chain, columns[first + i]);
}

static void print_label_line(const char *format, int chain, const char *const *columns, int first)
{
    char l[4][32];
    chain_labels(l, chain, columns, first);
    printf(format, l[0], l[1], l[2], l[3]);
    newline();
}

/* Labels the RSSI grid printed below. For lithium, chains 1 to 8 each take two lines of four
   columns, 16 lines and 64 labels in all, with chain 1's first line sharing the rate column.
   Others get four chains of four. */
static void print_chain_header(int lithium)
{
    char l[4][32];
    if (lithium) {
        static const char next[] = "\n            | %10s | %10s | %10s | %10s |";
        chain_labels(l, 1, chain_columns, 0);
        printf("\n %10s | %10s | %10s | %10s | %10s |", "rate", l[0], l[1], l[2], l[3]);
        newline();
        print_label_line(next, 1, chain_columns, 4);
        for (int chain = 2; chain <= 7; ++chain) {
            print_label_line(next, chain, chain_columns, 0);
            print_label_line(next, chain, chain_columns, 4);
        }
        print_label_line(next, 8, chain_columns, 0);
        /* The last label line ends in blank lines that separate the header from the rows. */
        print_label_line("\n            | %10s | %10s | %10s | %10s |\n\n\n", 8, chain_columns, 4);
    } else {
        chain_labels(l, 1, short_chain_columns, 0);
        printf("\n %10s | %10s | %10s | %10s | %10s |", "rate", l[0], l[1], l[2], l[3]);
        newline();
        print_label_line("            | %10s | %10s | %10s | %10s |", 2, short_chain_columns, 0);
        print_label_line("            | %10s | %10s | %10s | %10s |", 3, short_chain_columns, 0);
        print_label_line("            | %10s | %10s | %10s | %10s |\n\n\n", 4, short_chain_columns, 0);
    }
}

/* Prints two tables over the same entries, the counters and then the RSSI grid, skipping unused
   entries in both. */
void print_rx_rate_stats(const struct peer_event *ev)
{
    if (getenv("SKIP_RX_RATE_STATS"))
        return;
    /* The driver always sends the whole table; a shorter one is not read. */
    if (buffer_too_short(ev, PEER_STATS_RX_LEN))
        return;
    const uint8_t *mac = ev->mac;
    uint32_t cookie_high;
    /* Bytes 4 to 7 of the cookie, read in host byte order. */
    memcpy(&cookie_high, ev->cookie + 4, sizeof cookie_high);

    print_dots(1, 38, 0);
    print_dots(0, 38, 0);
    printf("PEER %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    newline();
    printf("\tpeer cookie: %016llx\n", (unsigned long long)cookie_high);
    newline();
    print_dots(1, 46, 0);
    print_dots(0, 32, 0);
    print_dots(0, 48, 0);
    print_dots(0, 33, 1);
    printf("\tRx statistics:");
    newline();
    printf(" %10s | %10s | %10s | %10s | %10s | %10s|", "rate", "rix", "bytes", "msdus", "mpdus", "ppdus");
    newline();
    printf(" %10s | %10s | %10s |", "retries", "sgi", "rssi\n");
    newline();

    /* Entry i starts at word i*73: word 1 is the rate, and words 2 to 8 hold bytes, msdus, mpdus,
       ppdus, retries, sgi and rssi. */
    for (int i = 0; i < RX_ENTRIES; ++i) {
        size_t e = (size_t)i * RX_ENTRY_WORDS;
        if (stats_word(ev->buf, e) == UNUSED_ENTRY)
            continue;
        printf(" %10u | %10u | %10u | %10u | %10u | %10u |", stats_word(ev->buf, e + 1),
               stats_word(ev->buf, e) & 0xFFFFu, stats_word(ev->buf, e + 2), stats_word(ev->buf, e + 3),
               stats_word(ev->buf, e + 4), stats_word(ev->buf, e + 5));
        newline();
        printf(" %10u | %10u | %10lu |\n", stats_word(ev->buf, e + 6), stats_word(ev->buf, e + 7),
               (unsigned long)stats_word(ev->buf, e + 8));
        newline();
    }

    print_chain_header(ev->lithium);

    /* The grid is chains × chains with a row stride of 8 words. For lithium, 8 × 8 reaches word
       e+9+7*8+7 = e+72, the last of the 73-word entry; others read 4 × 4. */
    int chains = ev->lithium ? 8 : 4;
    for (int i = 0; i < RX_ENTRIES; ++i) {
        size_t e = (size_t)i * RX_ENTRY_WORDS;
        if (stats_word(ev->buf, e) == UNUSED_ENTRY)
            continue;
        printf(" %10u |", stats_word(ev->buf, e + 1));
        for (int r = 0; r < chains; ++r) {
            for (int c = 0; c < chains; ++c)
                printf(" %10lu |", (unsigned long)stats_word(ev->buf, e + RX_CHAIN_BASE + 8 * (size_t)r + (size_t)c));
            printf("            \n\t     ");
        }
        printf(" ");
        newline();
    }
}

static void print_tx_peer(const struct peer_event *ev, const char *format)
{
    const uint8_t *mac = ev->mac;
    printf(format, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    newline();
}

static void print_tx_frame(void)
{
    print_dots(1, 43, 0);
    print_dots(0, 35, 0);
    print_dots(0, 35, 0);
    print_dots(0, 43, 1);
}

/* Prints the per-rate entries framed by peer and cookie blocks, then the sojourn statistics for
   TIDs 0 to 7. */
void print_tx_rate_stats(const struct peer_event *ev)
{
    if (getenv("SKIP_TX_RATE_STATS"))
        return;
    if (buffer_too_short(ev, PEER_STATS_TX_LEN))
        return;
    const uint8_t *b = ev->buf;
    unsigned long long cookie = 0;
    /* Builds the 64-bit cookie with byte 0 least significant: bytes 01 00 00 00 00 00 00 00 print
       as 0000000000000001. */
    for (int i = 7; i >= 0; --i)
        cookie = cookie << 8 | ev->cookie[i];

    print_tx_frame();
    print_tx_peer(ev, "PEER %02hhx:%02hhx:%02hhx:%02hhx%02hhx:%02hhx\n\n");
    printf("\tPEER Cookie: %016llx", cookie);
    newline();
    print_tx_frame();
    puts("\tTx statistics:");
    newline();
    printf("\t\t%10s | %10s | %10s | %10s | %10s", "rate", "rix", "attempts", "success", "ppdus");
    newline();
    printf(" %10s | %10s | %10s |", "msdus", "bytes", "retries\n");
    newline();
    for (int i = 0; i < TX_ENTRIES; ++i) {
        size_t e = (size_t)i * TX_ENTRY_WORDS;
        if (stats_word(b, e) == UNUSED_ENTRY)
            continue;
        /* The attempts column takes word 3 and the success column takes word 2. */
        printf("\t\t%10u | %10u | %10u | %10u | %10u\n", stats_word(b, e + 1), stats_word(b, e) & 0xFFFFu,
               stats_word(b, e + 3), stats_word(b, e + 2), stats_word(b, e + 4));
        newline();
        printf(" %10u | %10u | %10u |\n", stats_word(b, e + 5), stats_word(b, e + 6), stats_word(b, e + 7));
        newline();
    }
    print_dots(1, 42, 0);
    print_dots(0, 36, 0);
    print_dots(0, 36, 0);
    print_dots(0, 41, 1);
    print_tx_peer(ev, "PEER %02hhx:%02hhx:%02hhx:%02hhx%02hhx:%02hhx\n");
    printf("\tPEER Cookie: %016llx\n", cookie);
    newline();
    print_dots(1, 43, 0);
    print_dots(0, 35, 0);
    print_dots(0, 34, 0);
    print_dots(0, 44, 0);
    puts("\n\tSojourn statistics:");
    newline();
    printf("\t\t%10s %10s %20s %20s\n", "tid", "ave", "sum", "num");
    newline();
    /* For TID t, the average is word 98+t, the sum 81+t and the count 89+t. */
    for (int t = 0; t < 8; ++t) {
        printf("\t\t%10d %10lu %20u %20u\n", t, (unsigned long)stats_word(b, TX_SOJOURN_AVG + (size_t)t),
               stats_word(b, TX_SOJOURN_SUM + (size_t)t), stats_word(b, TX_SOJOURN_COUNT + (size_t)t));
        newline();
    }
    printf("sizeof(avg) : %u", 4u);
    newline();
    print_tx_frame();
}
