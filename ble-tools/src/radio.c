/*
 * Shared helpers for the three radio test tools: they open the default adapter, narrow an HCI
 * socket to LE meta events, split an advertising-report packet into its first report, and quiet
 * the radio on SIGINT. radio_open_test_adapter installs the handler before opening the device, and
 * the handler reads the tool's descriptor through a stored pointer, so until the open succeeds it
 * sees -1 and returns. The parser reads only within both the given length and the event's own
 * length byte.
 */
#include "radio.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int radio_open_first(void)
{
    int dev_id = hci_get_route(NULL);
    if (dev_id < 0)
        return -1;
    return hci_open_dev(dev_id);
}

int radio_le_filter(int dd, struct hci_filter *saved)
{
    /* The old filter is read only when the caller asks for it. */
    if (saved) {
        socklen_t olen = sizeof *saved;
        if (getsockopt(dd, SOL_HCI, HCI_FILTER, saved, &olen) < 0)
            return -1;
    }
    struct hci_filter nf;
    hci_filter_clear(&nf);
    hci_filter_set_ptype(HCI_EVENT_PKT, &nf);
    /* Only HCI event packets with the LE meta event code pass the new filter. */
    hci_filter_set_event(EVT_LE_META_EVENT, &nf);
    return setsockopt(dd, SOL_HCI, HCI_FILTER, &nf, sizeof nf);
}

int radio_parse_le_event(const uint8_t *pkt, size_t len, struct radio_adv_report *out)
{
    memset(out, 0, sizeof *out);
    /* type, event code, parameter length, subevent */
    if (len < 1 + HCI_EVENT_HDR_SIZE + 1)
        return -1;
    const uint8_t *params = pkt + 1 + HCI_EVENT_HDR_SIZE;
    size_t plen = len - 1 - HCI_EVENT_HDR_SIZE;
    /* plen is the smaller of what follows the 3-byte header and the event's declared length, so a
       short read and a false length byte both bound the reads below. */
    if (pkt[2] < plen)
        plen = pkt[2];
    out->subevent = params[0];
    if (out->subevent != EVT_LE_ADVERTISING_REPORT)
        return 0;
    /* subevent, number of reports, then the first report */
    size_t head = 2 + LE_ADVERTISING_INFO_SIZE;
    /* head covers the subevent, the report count and the report header up to its data length byte.
       In the tests, 32 data bytes give plen 44, and 11 + 32 + 1 fits exactly, with the RSSI at
       data[32]. */
    if (plen < head + 1)
        return 0;
    const le_advertising_info *info = (const le_advertising_info *)(params + 2);
    if (head + info->length + 1 > plen)
        return 0;
    out->info = info;
    out->rssi = (int8_t)info->data[info->length];
    return 0;
}

static const volatile int *quiesce_dd;

static void quiesce(int sig)
{
    (void)sig;
    /* Reading through the pointer picks up a descriptor assigned after installation. */
    int dd = *quiesce_dd;
    if (dd < 0)
        return;
    hci_le_set_scan_enable(dd, 0x00, 0x00, 100);
    hci_le_set_advertise_enable(dd, 0x00, 100);
    hci_le_clear_white_list(dd, 100);
    exit(0);
}

void radio_install_quiesce_handler(const volatile int *dd)
{
    quiesce_dd = dd;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = quiesce;
    sigemptyset(&sa.sa_mask);
    /* Only SIGINT is handled, with no flags set. */
    sigaction(SIGINT, &sa, NULL);
}

int radio_open_test_adapter(volatile int *dd)
{
    radio_install_quiesce_handler(dd);
    *dd = radio_open_first();
    if (*dd < 0) {
        perror("opening socket");
        return -1;
    }
    return 0;
}
