/*
 * ble-conn-test: connects the first adapter to one device and prints 40
 * connection RSSI readings (factory radio test).
 */
#include "radio.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* CONNECT_TRIES bounds each connect_peer call; READINGS is how many nonzero RSSI samples end the
   run. */
enum { CONNECT_TRIES = 10, READINGS = 40 };

/* Global and volatile because radio_open_test_adapter gives its address to the Ctrl-C handler,
   which reads it to see whether an adapter is open; -1 means none yet. */
static volatile int dd = -1;

static void usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s BD_ADDR [public|random]\n"
            "  BD_ADDR  Connect to this address (format XX:XX:XX:XX:XX:XX)\n"
            "  public or random address for peer addr type\n",
            prog);
}

/* Up to ten tries; the handle, or -1 after perror. */
static int connect_peer(const bdaddr_t *peer, uint8_t peer_type)
{
    for (int left = CONNECT_TRIES; left >= 1; --left) {
        printf("Create connection(%d)...\n", left);
        fflush(stdout);
        uint16_t handle;
        /* In standard HCI units this scans with a 60 ms interval and a 30 ms window, asks for a 50
           to 70 ms connection interval with no latency and a 32 s supervision timeout, and waits
           up to 10 s for each try. */
        if (hci_le_create_conn(dd, htobs(96), htobs(48), 0x00, peer_type, *peer, 0x00, htobs(40), htobs(56),
                               htobs(0), htobs(3200), htobs(1), htobs(1), &handle, 10000) == 0)
            return handle;
    }
    /* perror reports the errno left by the last failed try. */
    perror("Could not connect");
    return -1;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || bachk(argv[1]) < 0) {
        usage(argv[0]);
        return 1;
    }
    uint8_t peer_type = LE_PUBLIC_ADDRESS;
    if (argc == 3) {
        if (strcmp(argv[2], "random") == 0) {
            peer_type = LE_RANDOM_ADDRESS;
        } else if (strcmp(argv[2], "public") != 0) {
            errno = EINVAL;
            perror("Unknown parameter");
            return 1;
        }
    }
    bdaddr_t peer;
    str2ba(argv[1], &peer);

    if (radio_open_test_adapter(&dd) < 0)
        return 10;
    int handle = connect_peer(&peer, peer_type);
    if (handle < 0)
        return 1;
    printf("Connection handle: %d\n", handle);

    /* sum and count survive reconnects, so the average covers the whole run. */
    long long sum = 0;
    int count = 0;
    for (;;) {
        int8_t rssi;
        /* A failed read is treated as a lost link: the peer is connected again and the new handle
           is used, and a failed reconnect ends the program with 1. */
        if (hci_read_rssi(dd, (uint16_t)handle, &rssi, 1000) < 0) {
            handle = connect_peer(&peer, peer_type);
            if (handle < 0)
                return 1;
            continue;
        }
        /* Zero readings are dropped and not counted. */
        if (rssi == 0)
            continue;
        sum += rssi;
        ++count;
        /* The average uses integer division, which truncates toward zero: a sum of -85 over a
           count of 2 prints -42. */
        printf("RSSI= %6d   RSSI_AVG= %6d \n", rssi, (int8_t)(sum / count));
        fflush(stdout);
        if (count == READINGS) {
            /* Reason 0x13 is the HCI code for "remote user terminated connection". */
            hci_disconnect(dd, (uint16_t)handle, 0x13, 10000);
            hci_close_dev(dd);
            return 0;
        }
        usleep(50000);
    }
}
