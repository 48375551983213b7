/*
 * beacon-adv: configures the first adapter's legacy LE advertising (iBeacon,
 * Eddystone UID or URL), its scan-response name, or turns advertising off,
 * then exits; the controller keeps advertising.
 */
#include "radio.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum {
    OCF_ADV_PARAMS = 0x0006,
    OCF_ADV_DATA = 0x0008,
    OCF_SCAN_RSP_DATA = 0x0009,
    OCF_ADV_ENABLE = 0x000A,
    EXIT_USAGE = 1,
    EXIT_STATUS = 253,
    EXIT_SEND = 254,
    EXIT_OPEN = 255,
    MIN_INTERVAL_MS = 20,
    MAX_INTERVAL_MS = 10240,
    MAX_URL_BYTES = 18,
    MAX_NAME = 16,
};

static const char example_uuid[] = "e2c56db5dffb48d2b060d0f5a71096e0";

static void usage(const char *prog)
{
    fprintf(stderr,
            "  Usage: %s [ACTION] [PAYLOAD]\n"
            "    Available actions: disable, iBeacon, Eddystone, ScanResponse\n"
            "      iBeacon      [MS INTERVAL] [16B UUID] [2B MAJOR] [2B MINOR] [1B RSSI at 1m]\n"
            "      Eddystone    [MS INTERVAL] UID [10B NAMESPACE] [6B INSTANCE] [1B RSSI at 0m]\n"
            "      Eddystone    [MS INTERVAL] URL [max 18B URL] [1B RSSI at 0m]\n"
            "      ScanResponse name [max 16 chars NAME]\n"
            "    MS interval range:  20 .. 10240\n"
            "    All payload data except interval must be written hexadecimally\n"
            "    Example usages:\n"
            "      beacon-adv iBeacon 100 %s 0001 0002 d1\n"
            "      beacon-adv Eddystone 100 UID %.20s %s e1\n"
            "      beacon-adv ScanResponse name Norva\n",
            prog, example_uuid, example_uuid, example_uuid + 20);
}

/* A "0x" prefix (or any text up to an x) is dropped from hexadecimal
 * arguments and the interval. */
static const char *after_x(const char *arg)
{
    const char *x = strchr(arg, 'x');
    return x ? x + 1 : arg;
}

static int all_hex(const char *s)
{
    for (; *s; ++s)
        if (!isxdigit((unsigned char)*s))
            return 0;
    return 1;
}

/* Exactly `digits` hexadecimal digits into digits/2 bytes. */
static int hex_field(const char *s, size_t digits, uint8_t *out)
{
    if (strlen(s) != digits || !all_hex(s))
        return -1;
    for (size_t i = 0; i < digits / 2; ++i) {
        char pair[3] = {s[2 * i], s[2 * i + 1], 0};
        out[i] = (uint8_t)strtoul(pair, NULL, 16);
    }
    return 0;
}

/* Up to 2*cap digits, two per byte; an odd last digit is a byte of its own.
 * Returns the byte count or -1. */
static int hex_bytes(const char *s, size_t cap, uint8_t *out)
{
    size_t len = strlen(s);
    if (len == 0 || len > 2 * cap || !all_hex(s))
        return -1;
    size_t n = 0;
    for (size_t i = 0; i < len; i += 2) {
        char pair[3] = {s[i], i + 1 < len ? s[i + 1] : 0, 0};
        out[n++] = (uint8_t)strtoul(pair, NULL, 16);
    }
    return (int)n;
}

/* A hexadecimal argument of exactly `digits` digits; prints message when
 * it is not. */
static int checked_field(const char *arg, size_t digits, uint8_t *out, const char *message)
{
    if (hex_field(after_x(arg), digits, out) == 0)
        return 0;
    fputs(message, stderr);
    return -1;
}

static int parse_interval(const char *arg, uint16_t *units)
{
    int ms = atoi(after_x(arg));
    if (ms < MIN_INTERVAL_MS || ms > MAX_INTERVAL_MS)
        return -1;
    *units = (uint16_t)(ms * 16 / 10);
    return 0;
}

/* What one action sends: an optional advertising set-up and one data
 * command. */
struct adv_request {
    int set_params;     /* off, parameters, on before the data */
    uint16_t interval;  /* controller units */
    uint16_t data_ocf;  /* OCF_ADV_DATA, OCF_SCAN_RSP_DATA or 0 (disable) */
    uint8_t data[32];   /* length byte and 31 data bytes */
    const char *status_message;
};

static int dd = -1;

/* Sends one LE command and returns its status byte; exits on a failed send. */
static uint8_t send_le(uint16_t ocf, void *param, uint8_t plen)
{
    if (dd < 0) {
        fprintf(stderr, "Can't send HCI request - wrong socket!\n");
        exit(EXIT_OPEN);
    }
    uint8_t status = 0;
    struct hci_request rq;
    memset(&rq, 0, sizeof rq);
    rq.ogf = OGF_LE_CTL;
    rq.ocf = ocf;
    rq.cparam = param;
    rq.clen = plen;
    rq.rparam = &status;
    rq.rlen = 1;
    if (hci_send_req(dd, &rq, 1000) < 0) {
        int err = errno;
        hci_close_dev(dd);
        fprintf(stderr, "Can't send HCI request %s (%d)\n", strerror(err), err);
        exit(EXIT_SEND);
    }
    return status;
}

static int run(const struct adv_request *rq)
{
    dd = radio_open_first();
    if (dd < 0) {
        fprintf(stderr, "Error when opening the socket!\n");
        return EXIT_OPEN;
    }
    uint8_t status = 0;
    uint8_t off = 0x00, on = 0x01;
    if (rq->set_params) {
        uint8_t params[15] = {
            (uint8_t)(rq->interval & 0xff), (uint8_t)(rq->interval >> 8),
            (uint8_t)(rq->interval & 0xff), (uint8_t)(rq->interval >> 8),
            0x02, /* scannable undirected */
            0x00, 0x00, 0, 0, 0, 0, 0, 0,
            0x07, /* all three channels */
            0x02,
        };
        /* Parameters cannot change while advertising: off first, so that a
         * rerun can set a new interval. */
        status = send_le(OCF_ADV_ENABLE, &off, 1);
        if (!status)
            status = send_le(OCF_ADV_PARAMS, params, sizeof params);
        if (!status)
            status = send_le(OCF_ADV_ENABLE, &on, 1);
    }
    if (!status) {
        if (rq->data_ocf)
            status = send_le(rq->data_ocf, (void *)rq->data, sizeof rq->data);
        else
            status = send_le(OCF_ADV_ENABLE, &off, 1);
    }
    hci_close_dev(dd);
    if (status) {
        fprintf(stderr, rq->status_message, status);
        return EXIT_STATUS;
    }
    return 0;
}

/* Flags, then the layouts below; returns -1 with the message printed. */
static const uint8_t flags_element[3] = {0x02, 0x01, 0x06};

static int ibeacon(int argc, char **argv, struct adv_request *rq)
{
    static const uint8_t head[6] = {0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15};
    if (argc != 5) {
        fprintf(stderr, "Wrong iBeacon payload!\n");
        return -1;
    }
    if (parse_interval(argv[0], &rq->interval) < 0) {
        fprintf(stderr, "Wrong advertising interval!\n");
        return -1;
    }
    uint8_t *d = rq->data + 1;
    memcpy(d, flags_element, 3);
    memcpy(d + 3, head, 6);
    if (checked_field(argv[1], 32, d + 9, "Wrong UUID!\n") < 0)
        return -1;
    if (checked_field(argv[2], 4, d + 25, "Wrong major bytes!\n") < 0)
        return -1;
    if (checked_field(argv[3], 4, d + 27, "Wrong minor bytes!\n") < 0)
        return -1;
    if (checked_field(argv[4], 2, d + 29, "Wrong tx bytes!\n") < 0)
        return -1;
    rq->data[0] = 30;
    rq->status_message = "LE set iBeacon advertise returned status %d\n";
    return 0;
}

/* 0 done, -1 check failed (message printed), -2 usage. */
static int eddystone(int argc, char **argv, struct adv_request *rq)
{
    static const uint8_t service_list[4] = {0x03, 0x03, 0xAA, 0xFE};
    if (argc < 2)
        return -2;
    if (parse_interval(argv[0], &rq->interval) < 0) {
        fprintf(stderr, "Wrong advertising interval!\n");
        return -1;
    }
    uint8_t *d = rq->data + 1;
    memcpy(d, flags_element, 3);
    memcpy(d + 3, service_list, 4);
    d[8] = 0x16;
    d[9] = 0xAA;
    d[10] = 0xFE;
    rq->data[0] = 30;
    if (strcmp(argv[1], "UID") == 0) {
        if (argc != 5) {
            fprintf(stderr, "Wrong Eddystone UID payload!\n");
            return -1;
        }
        d[7] = 0x15;
        d[11] = 0x00;
        if (checked_field(argv[2], 20, d + 13, "Wrong Namespace ID!\n") < 0)
            return -1;
        if (checked_field(argv[3], 12, d + 23, "Wrong Instance ID!\n") < 0)
            return -1;
        if (checked_field(argv[4], 2, d + 12, "Wrong tx bytes!\n") < 0)
            return -1;
    } else if (strcmp(argv[1], "URL") == 0) {
        if (argc != 4) {
            fprintf(stderr, "Wrong Eddystone URL payload!\n");
            return -1;
        }
        int n = hex_bytes(after_x(argv[2]), MAX_URL_BYTES, d + 13);
        if (n < 0) {
            fprintf(stderr, "Wrong URL!\n");
            return -1;
        }
        d[7] = (uint8_t)(5 + n);
        d[11] = 0x10;
        if (checked_field(argv[3], 2, d + 12, "Wrong tx bytes!\n") < 0)
            return -1;
        /* An 18-byte URL fills all 31 bytes: send them all. */
        if (13 + n > 30)
            rq->data[0] = (uint8_t)(13 + n);
    } else {
        return -2;
    }
    rq->status_message = "LE set Eddystone advertise returned status %d\n";
    return 0;
}

int main(int argc, char **argv)
{
    struct adv_request rq;
    memset(&rq, 0, sizeof rq);
    if (argc < 2) {
        usage(argv[0]);
        return EXIT_USAGE;
    }
    const char *action = argv[1];
    int nargs = argc - 2;
    char **args = argv + 2;
    int r;
    if (strcmp(action, "disable") == 0) {
        rq.status_message = "LE disable advertise returned status %d\n";
        r = 0;
    } else if (strcmp(action, "iBeacon") == 0) {
        rq.set_params = 1;
        rq.data_ocf = OCF_ADV_DATA;
        r = nargs < 1 ? -2 : ibeacon(nargs, args, &rq);
    } else if (strcmp(action, "Eddystone") == 0) {
        rq.set_params = 1;
        rq.data_ocf = OCF_ADV_DATA;
        r = eddystone(nargs, args, &rq);
    } else if (strcmp(action, "ScanResponse") == 0) {
        /* The name is taken as written: no hexadecimal rule applies to it. */
        size_t len = nargs == 2 ? strlen(args[1]) : 0;
        if (nargs != 2 || strcmp(args[0], "name") != 0 || len > MAX_NAME) {
            r = -2;
        } else {
            rq.data_ocf = OCF_SCAN_RSP_DATA;
            rq.data[0] = 30;
            rq.data[1] = (uint8_t)(len + 1);
            rq.data[2] = 0x09;
            memcpy(rq.data + 3, args[1], len);
            rq.status_message = "LE set scan response returned status %d\n";
            r = 0;
        }
    } else {
        r = -2;
    }
    if (r < 0) {
        usage(argv[0]);
        return EXIT_USAGE;
    }
    return run(&rq);
}
