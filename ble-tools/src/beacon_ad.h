/* The advertised state of one of the maker's beacons, and its parser. */
#ifndef BLE_TOOLS_BEACON_AD_H
#define BLE_TOOLS_BEACON_AD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MODEL_LEN = 30,
    FLAG_MAC_SEEN = 0x01, /* a MAC service-data element has been seen */
    FLAG_PENDING = 0x02,  /* a report is pending */
};

/* What a device advertises; compared as a whole to detect a change. */
struct advertised {
    char model[MODEL_LEN];
    uint8_t uuid[16];
    uint8_t mac[6];
    uint8_t ipv4[4];
    uint8_t firmware[3];
    uint8_t state_byte;
    uint8_t flags;
    bool is_default;
};

/* Walks the AD elements of one advertisement into *st, which holds what the
 * device advertised before; false (st partly updated) when an element runs
 * past the data. */
bool beacon_parse_ad(const uint8_t *data, size_t len, struct advertised *st);

#ifdef __cplusplus
}
#endif

#endif
