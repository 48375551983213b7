/*
 * ble-tx-test: advertises non-connectable packets on the first adapter at a
 * chosen interval for a chosen time (factory radio test).
 */
#include "radio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Volatile global whose address reaches the Ctrl-C handler; it stays -1 until the adapter opens. */
static volatile int dd = -1;

static void usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [INTERVAL] [DURATION] \n"
            "  INTERVAL  Tx interval in seconds\n"
            "            0.1 .. 10.24, default: 0.1, granularity: 0.625ms\n"
            "  DURATION  Tx duration in seconds\n"
            "            0.1 .. 600,   default: 10,  granularity: 1ms\n",
            prog);
}

/* A whole argument read with "%f" and within [min, max]. */
static int parse_seconds(const char *arg, float min, float max, float *out)
{
    float v;
    char extra;
    /* "%f%c" yields 2 when anything follows the number, so only an argument that is entirely a
       number gives 1; the negated range test also refuses NaN. */
    if (sscanf(arg, "%f%c", &v, &extra) != 1 || !(v >= min && v <= max))
        return -1;
    *out = v;
    return 0;
}

int main(int argc, char **argv)
{
    float interval = 0.1f, duration = 10.0f;
    /* Arguments are positional, so a duration can only be given after an interval; bad input exits
       with 5. */
    if (argc > 3 || (argc > 1 && parse_seconds(argv[1], 0.1f, 10.24f, &interval) < 0) ||
        (argc > 2 && parse_seconds(argv[2], 0.1f, 600.0f, &duration) < 0)) {
        usage(argv[0]);
        return 5;
    }
    /* The interval is converted to 0.625 ms units and truncated, so the printed interval is units
       × 0.625 ms and can fall just under the request; the 10.24 s maximum is about 16384 units,
       which still fits the two bytes sent. */
    int units = (int)(interval / 0.000625f);
    int sleep_us = (int)(duration * 1000000);

    if (radio_open_test_adapter(&dd) < 0)
        return 10;
    printf("Interval: %.3fs\tDuration: %.3fs\n", units * 0.000625, sleep_us / 1000000.0);
    /* The expected count is duration divided by interval, truncated: for example, 600 s at 1 s
       prints 600. */
    printf("Advertisement count: %d\n", (int)(duration / interval));

    bdaddr_t ba;
    char addr[18];
    if (hci_read_bd_addr(dd, &ba, 100) < 0)
        return 1;
    ba2str(&ba, addr);
    printf("BD_ADDR: %s\n", addr);
    fflush(stdout);

    /* Both are turned off, with results ignored, before the advertising parameters change. */
    hci_le_set_scan_enable(dd, 0x00, 0x00, 100);
    hci_le_set_advertise_enable(dd, 0x00, 100);

    /* The bytes follow LE Set Advertising Parameters: the min and max interval little-endian, the
       advertising type, the own and peer address types, the peer address low byte first, channel
       map 0x07 for all three channels, and filter policy 0x03. */
    uint8_t params[15] = {
        (uint8_t)(units & 0xff), (uint8_t)(units >> 8 & 0xff),
        (uint8_t)(units & 0xff), (uint8_t)(units >> 8 & 0xff),
        0x03, /* non-connectable undirected */
        0x00, 0x00,
        0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, /* AA:BB:CC:DD:EE:FF */
        0x07, 0x03,
    };
    /* hci_send_cmd only sends the command and does not wait for its completion; the enable call
       that follows waits up to 100 ms. */
    if (hci_send_cmd(dd, OGF_LE_CTL, 0x0006, sizeof params, params) < 0)
        return 2;
    if (hci_le_set_advertise_enable(dd, 0x01, 100) < 0)
        return 3;
    printf("Tx in progress...\n");
    fflush(stdout);
    /* The controller advertises during this sleep; exit codes 1 to 4 show which step failed. */
    usleep((useconds_t)sleep_us);
    if (hci_le_set_advertise_enable(dd, 0x00, 100) < 0)
        return 4;
    printf("Done\n");
    hci_close_dev(dd);
    return 0;
}
