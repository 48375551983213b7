/*
 * vhci-ctrl: a virtual Bluetooth LE controller on /dev/vhci (Linux hci_vhci),
 * so that programs using the BlueZ HCI library can run against hci0 without
 * radio hardware. It answers every HCI command (the kernel's own set-up and
 * the programs'), with scripted statuses, RSSI readings and events, and
 * records the bytes of every command it receives.
 *
 *   vhci-ctrl SCRIPT RECORD [CONTROL_FIFO]
 *
 * SCRIPT and the lines written to CONTROL_FIFO share one grammar (see
 * README.md). RECORD gets one line per command: "cmd OOOO HEXPARAMS", and
 * "mark NAME" for every mark request. "ready hciN" goes to stdout once the
 * kernel has registered the device.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Packet indicators and event codes as written on the vhci device. The MAX_ values size the fixed
   tables in ctl, and CONN_HANDLE is the one connection handle ever reported. */
enum {
    PKT_COMMAND = 0x01,
    PKT_EVENT = 0x04,
    PKT_VENDOR = 0xff,
    EVT_DISCONN_COMPLETE = 0x05,
    EVT_CMD_COMPLETE = 0x0e,
    EVT_CMD_STATUS = 0x0f,
    EVT_LE_META = 0x3e,
    MAX_ADV = 16,
    MAX_RSSI = 256,
    MAX_STATUS = 64,
    CONN_HANDLE = 0x0040,
};

/* len counts the used bytes of data; parse_hex's cap keeps it at 31 or less. */
struct adv_report {
    uint8_t addr_type;
    uint8_t addr[6]; /* as on the air: least significant byte first */
    int8_t rssi;
    uint8_t data[31];
    uint8_t len;
};

/* State shared by every path: apply_line fills it from the script and the FIFO, and handle_command
   reads it to answer commands. */
static struct {
    int vhci;
    FILE *record;
    /* Each opcode appears at most once, and a later status line for the same opcode overwrites the
       earlier one. */
    struct { uint16_t opcode; uint8_t status; } statuses[MAX_STATUS];
    int nstatuses;
    int8_t rssi[MAX_RSSI];
    /* next_rssi walks the readings; once it passes the last one, that last value repeats. */
    int nrssi, next_rssi;
    struct adv_report adv[MAX_ADV];
    int nadv;
    int connected;
    uint8_t bdaddr[6];
} ctl = {.vhci = -1, .bdaddr = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}};

static int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Returns the number of bytes written, with "-" standing for an empty payload. A non-hex digit, a
   leftover odd character or more than cap bytes gives -1. For example, "0a1b" yields 2 bytes. */
static int parse_hex(const char *s, uint8_t *out, size_t cap)
{
    size_t n = 0;
    if (strcmp(s, "-") == 0)
        return 0;
    while (s[0] && s[1]) {
        int hi = hex_value(s[0]), lo = hex_value(s[1]);
        if (hi < 0 || lo < 0 || n >= cap)
            return -1;
        out[n++] = (uint8_t)(hi << 4 | lo);
        s += 2;
    }
    return *s ? -1 : (int)n;
}

/* "AA:BB:CC:DD:EE:FF" into over-the-air order. */
static int parse_addr(const char *s, uint8_t out[6])
{
    unsigned b[6];
    char extra;
    /* The trailing %c makes a seventh conversion succeed when text follows the address, so both
       junk and a short address fail the != 6 test. */
    if (sscanf(s, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &extra) != 6)
        return -1;
    /* Reverses the bytes, so the text's last byte "FF" is stored first. */
    for (int i = 0; i < 6; ++i)
        out[i] = (uint8_t)b[5 - i];
    return 0;
}

/* Prepends the packet-type byte. Packets longer than 299 bytes are dropped without any message. */
static void send_packet(uint8_t type, const uint8_t *data, size_t len)
{
    uint8_t pkt[300];
    if (len + 1 > sizeof pkt)
        return;
    pkt[0] = type;
    memcpy(pkt + 1, data, len);
    if (write(ctl.vhci, pkt, len + 1) != (ssize_t)(len + 1))
        perror("vhci-ctrl: write");
}

/* The event header holds a one-byte parameter length, so parameters over 255 bytes are dropped. */
static void send_event(uint8_t code, const uint8_t *params, size_t len)
{
    uint8_t ev[260];
    if (len > 255)
        return;
    ev[0] = code;
    ev[1] = (uint8_t)len;
    memcpy(ev + 2, params, len);
    send_packet(PKT_EVENT, ev, len + 2);
}

/* Always a single report: 10 fixed bytes, at most 31 data bytes and the RSSI byte make at most 42,
   well inside p. */
static void send_adv_report(const struct adv_report *r)
{
    uint8_t p[64];
    size_t n = 0;
    p[n++] = 0x02; /* LE Advertising Report */
    p[n++] = 1;
    p[n++] = 0x00; /* connectable undirected */
    p[n++] = r->addr_type;
    memcpy(p + n, r->addr, 6);
    n += 6;
    p[n++] = r->len;
    memcpy(p + n, r->data, r->len);
    n += r->len;
    p[n++] = (uint8_t)r->rssi;
    send_event(EVT_LE_META, p, n);
}

/* Any opcode without a status line gets status 0 (success). */
static uint8_t scripted_status(uint16_t opcode)
{
    for (int i = 0; i < ctl.nstatuses; ++i)
        if (ctl.statuses[i].opcode == opcode)
            return ctl.statuses[i].status;
    return 0;
}

/* handle_command passes at most 80 return bytes, so p always has room. */
static void command_complete(uint16_t opcode, const uint8_t *ret, size_t len)
{
    uint8_t p[260];
    p[0] = 1; /* one more command may be sent */
    p[1] = opcode & 0xff;
    p[2] = opcode >> 8;
    memcpy(p + 3, ret, len);
    send_event(EVT_CMD_COMPLETE, p, len + 3);
}

static void command_status(uint16_t opcode, uint8_t status)
{
    uint8_t p[4] = {status, 1, (uint8_t)(opcode & 0xff), (uint8_t)(opcode >> 8)};
    send_event(EVT_CMD_STATUS, p, sizeof p);
}

static void handle_command(const uint8_t *cmd, size_t len)
{
    if (len < 3)
        return;
    uint16_t opcode = (uint16_t)(cmd[0] | cmd[1] << 8);
    const uint8_t *param = cmd + 3;
    /* Clamps the parameter length to the bytes actually read, so a short read never makes the loop
       or the switch read past the buffer. */
    size_t plen = len - 3 < cmd[2] ? len - 3 : cmd[2];

    /* The command is recorded and flushed before any reply is sent, so the record already shows it
       when the host receives the answer. */
    fprintf(ctl.record, "cmd %04x ", opcode);
    for (size_t i = 0; i < plen; ++i)
        fprintf(ctl.record, "%02x", param[i]);
    fprintf(ctl.record, "\n");
    fflush(ctl.record);

    uint8_t status = scripted_status(opcode);
    /* Return parameters: the status, then zeros long enough for any
     * command the kernel sends while setting the device up. */
    uint8_t ret[80] = {status};
    size_t rlen = 65;

    switch (opcode) {
    case 0x1001: /* Read Local Version: 5.0, Linux Foundation */
        ret[1] = 0x09;
        ret[4] = 0x09;
        ret[5] = 0xf1;
        ret[6] = 0x05;
        rlen = 9;
        break;
    case 0x1002: /* Read Local Supported Commands: none beyond the basics */
        break;
    case 0x1003: /* Read Local Features: LE supported, BR/EDR not */
        ret[5] = 0x60;
        rlen = 9;
        break;
    case 0x1005: /* Read Buffer Size */
        ret[1] = 0xfb;
        ret[4] = 8;
        rlen = 8;
        break;
    case 0x1009: /* Read BD_ADDR */
        memcpy(ret + 1, ctl.bdaddr, 6);
        rlen = 7;
        break;
    case 0x2002: /* LE Read Buffer Size */
        ret[1] = 0xfb;
        ret[3] = 8;
        rlen = 4;
        break;
    case 0x1405: /* Read RSSI */
        ret[1] = param[0];
        ret[2] = plen > 1 ? param[1] : 0;
        /* Without a live connection and with no scripted error, the reply carries status 0x02 so
           the read fails the way it would on hardware. */
        if (!ctl.connected && !status)
            ret[0] = 0x02; /* unknown connection */
        if (ctl.nrssi) {
            /* For example, after "rssi -40 -50" the first read returns -40, and every read after
               that returns -50. */
            int i = ctl.next_rssi < ctl.nrssi ? ctl.next_rssi++ : ctl.nrssi - 1;
            ret[3] = (uint8_t)ctl.rssi[i];
        }
        rlen = 4;
        break;
    case 0x200d: /* LE Create Connection */
        /* These three commands are answered with Command Status instead of Command Complete. A
           non-zero scripted status suppresses the follow-up event and leaves the connection state
           unchanged. */
        command_status(opcode, status);
        if (!status && plen >= 25) {
            /* 25 bytes is the full command parameter block. The event copies the peer address type
               from param[5] and the address from param[6..11] into the LE Connection Complete. */
            uint8_t ev[19] = {0x01, 0x00, CONN_HANDLE & 0xff, CONN_HANDLE >> 8, 0x00 /* central */, param[5]};
            memcpy(ev + 6, param + 6, 6);
            memcpy(ev + 12, param + 13, 2); /* interval: the minimum asked for */
            memcpy(ev + 14, param + 17, 4); /* latency, supervision timeout */
            ev[18] = 0x00;
            send_event(EVT_LE_META, ev, sizeof ev);
            ctl.connected = 1;
        }
        return;
    case 0x0406: /* Disconnect */
        command_status(opcode, status);
        if (!status && plen >= 3) {
            uint8_t ev[4] = {0x00, param[0], param[1], 0x16 /* by local host */};
            send_event(EVT_DISCONN_COMPLETE, ev, sizeof ev);
            ctl.connected = 0;
        }
        return;
    case 0x2016: /* LE Read Remote Features (the kernel, after a connection) */
        command_status(opcode, status);
        if (!status && plen >= 2) {
            uint8_t ev[12] = {0x04, 0x00, param[0], param[1]};
            send_event(EVT_LE_META, ev, sizeof ev);
        }
        return;
    default:
        break;
    }
    command_complete(opcode, ret, rlen);

    /* Stored adv lines are replayed only after the Command Complete of a scan enable whose first
       byte is 1, so the host sees reports only once its scan is on. */
    if (opcode == 0x200c && !status && plen >= 1 && param[0] == 0x01)
        for (int i = 0; i < ctl.nadv; ++i)
            send_adv_report(&ctl.adv[i]);
}

/* One script or control line; returns -1 on a malformed line. */
static int apply_line(char *line)
{
    char *save = NULL;
    /* Blank lines and lines starting with '#' are accepted as no-ops. */
    char *word = strtok_r(line, " \t\r\n", &save);
    if (!word || word[0] == '#')
        return 0;
    if (strcmp(word, "status") == 0) {
        char *op = strtok_r(NULL, " \t\r\n", &save), *st = strtok_r(NULL, " \t\r\n", &save);
        if (!op || !st)
            return -1;
        /* Text that is not hex becomes opcode 0 through strtoul. */
        uint16_t opcode = (uint16_t)strtoul(op, NULL, 16);
        int i = 0;
        while (i < ctl.nstatuses && ctl.statuses[i].opcode != opcode)
            ++i;
        /* Reached only for a new opcode when all 64 slots are taken. */
        if (i == MAX_STATUS)
            return -1;
        if (i == ctl.nstatuses)
            ctl.nstatuses++;
        ctl.statuses[i].opcode = opcode;
        ctl.statuses[i].status = (uint8_t)strtoul(st, NULL, 16);
        return 0;
    }
    if (strcmp(word, "rssi") == 0) {
        char *v;
        /* Readings accumulate across rssi lines; anything beyond 256 values is ignored without
           error. */
        while ((v = strtok_r(NULL, " \t\r\n", &save)) && ctl.nrssi < MAX_RSSI)
            ctl.rssi[ctl.nrssi++] = (int8_t)strtol(v, NULL, 10);
        return 0;
    }
    /* "adv" stores the report for the next scan enable (up to 16, extras dropped silently), while
       "report" sends it immediately. */
    if (strcmp(word, "adv") == 0 || strcmp(word, "report") == 0) {
        struct adv_report r = {0};
        char *type = strtok_r(NULL, " \t\r\n", &save), *addr = strtok_r(NULL, " \t\r\n", &save);
        char *rssi = strtok_r(NULL, " \t\r\n", &save), *data = strtok_r(NULL, " \t\r\n", &save);
        int n;
        if (!type || !addr || !rssi || !data || parse_addr(addr, r.addr) ||
            (n = parse_hex(data, r.data, sizeof r.data)) < 0)
            return -1;
        r.addr_type = (uint8_t)atoi(type);
        r.rssi = (int8_t)atoi(rssi);
        r.len = (uint8_t)n;
        if (word[0] == 'r')
            send_adv_report(&r);
        else if (ctl.nadv < MAX_ADV)
            ctl.adv[ctl.nadv++] = r;
        return 0;
    }
    if (strcmp(word, "event") == 0) {
        uint8_t ev[258];
        char *data = strtok_r(NULL, " \t\r\n", &save);
        int n = data ? parse_hex(data, ev, sizeof ev) : -1;
        /* Needs at least an event code and a length byte. The bytes are sent as given, so the
           length byte is not checked against the rest. */
        if (n < 2)
            return -1;
        send_packet(PKT_EVENT, ev, (size_t)n);
        return 0;
    }
    if (strcmp(word, "mark") == 0) {
        char *name = strtok_r(NULL, " \t\r\n", &save);
        fprintf(ctl.record, "mark %s\n", name ? name : "");
        fflush(ctl.record);
        return 0;
    }
    return -1;
}

/* Each line is copied first because strtok_r in apply_line writes into its input, which keeps the
   original intact for the error message. Lines over 1023 characters are cut. */
static void apply_text(char *text, const char *origin)
{
    char *save = NULL;
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char copy[1024];
        snprintf(copy, sizeof copy, "%s", line);
        if (apply_line(copy) < 0)
            fprintf(stderr, "vhci-ctrl: %s: bad line: %s\n", origin, line);
    }
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: vhci-ctrl SCRIPT RECORD [CONTROL_FIFO]\n");
        return 2;
    }
    /* Ignoring SIGPIPE makes a failed write return an error instead of ending the process. */
    signal(SIGPIPE, SIG_IGN);
    /* Opened for appending, so an existing record keeps its earlier lines. */
    ctl.record = fopen(argv[2], "a");
    if (!ctl.record) {
        perror(argv[2]);
        return 2;
    }
    FILE *script = fopen(argv[1], "r");
    if (!script) {
        perror(argv[1]);
        return 2;
    }
    static char text[65536];
    /* Only the first 65535 bytes of the script are read; the rest is ignored. */
    size_t n = fread(text, 1, sizeof text - 1, script);
    text[n] = '\0';
    fclose(script);

    int fifo = -1;
    if (argc == 4) {
        /* Removes any stale path so mkfifo can succeed. Opening read-write and non-blocking means
           open does not wait for a writer and poll reports no hangup when writers close. */
        unlink(argv[3]);
        if (mkfifo(argv[3], 0600) < 0 || (fifo = open(argv[3], O_RDWR | O_NONBLOCK)) < 0) {
            perror(argv[3]);
            return 2;
        }
    }

    ctl.vhci = open("/dev/vhci", O_RDWR);
    if (ctl.vhci < 0) {
        perror("/dev/vhci");
        return 3;
    }
    /* The kernel answers this vendor packet with one whose bytes 2 and 3 carry the new device
       index, low byte first. */
    uint8_t create[2] = {PKT_VENDOR, 0x00}; /* a primary controller */
    if (write(ctl.vhci, create, sizeof create) != sizeof create) {
        perror("vhci-ctrl: create");
        return 3;
    }
    uint8_t buf[1100];
    ssize_t got = read(ctl.vhci, buf, sizeof buf);
    if (got < 4 || buf[0] != PKT_VENDOR) {
        fprintf(stderr, "vhci-ctrl: no device index from the kernel\n");
        return 3;
    }
    /* Statuses, RSSIs and reports must be in place before the first command. */
    apply_text(text, argv[1]);
    printf("ready hci%u\n", (unsigned)(buf[2] | buf[3] << 8));
    fflush(stdout);

    struct pollfd fds[2] = {{ctl.vhci, POLLIN, 0}, {fifo, POLLIN, 0}};
    static char pending[4096];
    size_t npending = 0;
    for (;;) {
        /* Waits with no timeout; the process ends only on an error or when vhci reports a hangup. */
        if (poll(fds, fifo >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("vhci-ctrl: poll");
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            got = read(ctl.vhci, buf, sizeof buf);
            if (got < 0 && errno != EINTR && errno != EAGAIN) {
                perror("vhci-ctrl: read");
                return 1;
            }
            /* Only command packets are answered; any other packet type is read and dropped. */
            if (got > 1 && buf[0] == PKT_COMMAND)
                handle_command(buf + 1, (size_t)got - 1);
        } else if (fds[0].revents & (POLLERR | POLLHUP)) {
            return 0;
        }
        if (fifo >= 0 && (fds[1].revents & POLLIN)) {
            /* One byte is held back for the terminating NUL. */
            got = read(fifo, pending + npending, sizeof pending - 1 - npending);
            if (got > 0) {
                npending += (size_t)got;
                pending[npending] = '\0';
                /* Only complete lines are applied, and a partial tail waits for more input. For
                   example, "mark a\nrss" applies "mark a" and keeps the 3 bytes "rss". */
                char *end = strrchr(pending, '\n');
                if (end) {
                    *end = '\0';
                    size_t rest = npending - (size_t)(end + 1 - pending);
                    apply_text(pending, "control");
                    memmove(pending, end + 1, rest);
                    npending = rest;
                } else if (npending == sizeof pending - 1) {
                    npending = 0; /* a line longer than any valid one */
                }
            }
        }
    }
}
