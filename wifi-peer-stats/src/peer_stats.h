/* Per-peer statistics cache event of the Wi-Fi driver: intake, dispatch by
 * cache type and the printouts, all to standard output. */
#ifndef PEER_STATS_H
#define PEER_STATS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PEER_STATS_SUBCMD = 178,
    PEER_STATS_IFNAME_LEN = 16,
    PEER_STATS_RX_LEN = 2920,
    PEER_STATS_TX_LEN = 424,
    PEER_STATS_LINK_QUALITY_LEN = 80,
    PEER_STATS_AVG_LEN = 256,
};

/* What the intake hands to each printout. */
struct peer_event {
    const uint8_t *mac;     /* 6 bytes */
    uint8_t cookie[8];      /* bytes past the attribute's payload are 0 */
    int lithium;            /* cookie byte 4 non-zero */
    const uint8_t *buf;     /* statistics buffer */
    size_t len;             /* its payload length */
};

/* Sets the interface filter (first 16 bytes of the name). */
void peer_stats_set_interface(const char *ifname);

/* The wrapper's event callback. */
void peer_stats_event(char *ifname, uint32_t subcmd, uint8_t *data, size_t len);

void print_rx_rate_stats(const struct peer_event *ev);
void print_tx_rate_stats(const struct peer_event *ev);

/* Shared by the printouts. */
uint32_t stats_word(const uint8_t *buf, size_t index);
void print_dots(int leading_newline, int count, int with_puts);
void newline(void);
/* Prints "invalid buffer len, return" when the buffer is shorter than need. */
int buffer_too_short(const struct peer_event *ev, size_t need);

#ifdef __cplusplus
}
#endif

#endif
