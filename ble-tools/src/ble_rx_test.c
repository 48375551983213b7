/*
 * ble-rx-test: prints the signal strength of every advertisement the first
 * adapter receives from one address (factory radio test).
 */
#include "radio.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Volatile global whose address reaches the Ctrl-C handler through radio_open_test_adapter; it
   stays -1 until the adapter opens. */
static volatile int dd = -1;

static void usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s BD_ADDR\n"
            "  BD_ADDR  Receive from this address (format XX:XX:XX:XX:XX:XX)\n",
            prog);
}

int main(int argc, char **argv)
{
    if (argc != 2 || bachk(argv[1]) < 0) {
        usage(argv[0]);
        return 1;
    }
    bdaddr_t peer;
    str2ba(argv[1], &peer);

    if (radio_open_test_adapter(&dd) < 0)
        return 10;
    /* Scanning and advertising are turned off first, with results ignored, so the white list and
       scan parameters are changed while the controller is idle. */
    hci_le_set_scan_enable(dd, 0x00, 0x00, 100);
    hci_le_set_advertise_enable(dd, 0x00, 100);
    hci_le_clear_white_list(dd, 100);
    /* The peer is listed as a public address only, so a device using a random address is not
       matched. */
    if (hci_le_add_white_list(dd, &peer, LE_PUBLIC_ADDRESS, 100) < 0)
        return 2;
    /* Passive scanning with a 100 ms interval and window (0xA0 × 0.625 ms), and filter policy 1,
       which accepts only white-listed advertisers. */
    if (hci_le_set_scan_parameters(dd, 0x00, htobs(0x00A0), htobs(0x00A0), 0x00, 0x01, 100) < 0)
        return 3;
    if (hci_le_set_scan_enable(dd, 0x01, 0x00, 100) < 0)
        return 4;
    if (radio_le_filter(dd, NULL) < 0) {
        fprintf(stderr, "Could not set socket options\n");
        return 5;
    }
    printf("Receiving...\n");
    fflush(stdout);

    long long sum = 0;
    int count = 0;
    uint8_t buf[HCI_MAX_EVENT_SIZE];
    for (;;) {
        ssize_t n = read(dd, buf, 260);
        /* EAGAIN and EINTR retry the read; any other error ends the program with 6. */
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            /* The adapter is gone: stop rather than repeat the last packet. */
            perror("Could not receive advertising events");
            return 6;
        }
        struct radio_adv_report ev;
        /* A packet that does not parse, or that carries another LE subevent, ends the program with
           status 0. */
        if (radio_parse_le_event(buf, (size_t)n, &ev) < 0 || ev.subevent != EVT_LE_ADVERTISING_REPORT)
            return 0;
        /* A report that does not fit in its packet is skipped and not counted. */
        if (!ev.info)
            continue;
        sum += ev.rssi;
        ++count;
        /* PKT is the count of reports used so far; the average truncates as integer division does. */
        printf("PKT= %6d   RSSI= %6d   RSSI_AVG= %6d \n", count, ev.rssi, (int8_t)(sum / count));
        fflush(stdout);
    }
}
