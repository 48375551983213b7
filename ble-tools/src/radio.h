/* Shared pieces of the BLE tools: the first adapter, the LE event filter and
 * the reading of LE meta events from an HCI socket. */
#ifndef BLE_TOOLS_RADIO_H
#define BLE_TOOLS_RADIO_H

#include <stddef.h>
#include <stdint.h>
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the first adapter (hci_get_route with no address); -1 on failure. */
int radio_open_first(void);

/* Installs a filter passing only LE meta events; keeps the previous one in
 * *saved when saved is not NULL. 0 or -1. */
int radio_le_filter(int dd, struct hci_filter *saved);

/* The first advertising report of an LE meta event, bounds-checked. */
struct radio_adv_report {
    uint8_t subevent;
    const le_advertising_info *info; /* NULL unless an advertising report */
    int8_t rssi;                     /* the signed byte after its data */
};

/* Splits one HCI event packet as read from the socket (type byte first).
 * Returns -1 when it is too short to hold an LE meta event header, else 0;
 * info stays NULL when the report does not fit in the packet. */
int radio_parse_le_event(const uint8_t *pkt, size_t len, struct radio_adv_report *out);

/* The radio test tools' Ctrl-C: advertising and scanning off, white list
 * cleared, exit 0 -- when an adapter is open; else the program goes on. */
void radio_install_quiesce_handler(const volatile int *dd);

/* The radio test tools' start: that handler, then the first adapter into
 * *dd. -1 after perror("opening socket"). */
int radio_open_test_adapter(volatile int *dd);

#ifdef __cplusplus
}
#endif

#endif
