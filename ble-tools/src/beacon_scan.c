/*
 * beacon-scan: listens for the advertisements of the maker's devices on the
 * first adapter and reports each device, once per change of what it
 * advertises, to the management agent ("jzv-ctrl -t event -f FILE").
 * Devices silent for more than 300 seconds are forgotten.
 */
#include "beacon_ad.h"
#include "radio.h"

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Selects uthash's Jenkins hash for both the model and device tables; it has to come before the
   include. */
#define HASH_FUNCTION HASH_JEN
#include <uthash.h>

/* Fixed path that the agent command reads; write_event_file fills it through a temporary sibling. */
#define EVENT_FILE "/tmp/.ble-event.json"

/* START_TRIES bounds the start-up attempts in main, FORGET_AFTER_S is the silence in seconds that
   expire allows, and AGENT_LINE sizes the buffer for the agent's first reply line. */
enum {
    START_TRIES = 5,
    FORGET_AFTER_S = 300,
    AGENT_LINE = 128,
};

/* The product table: model code, "default" and "configured" service UUIDs
 * (big-endian byte order). The UUID values are placeholders until the
 * product table is supplied; see README.md. */
struct model {
    /* Hash key for HASH_ADD_STR and HASH_FIND_STR, matched against the NUL-terminated advertised
       model name. */
    char code[32];
    uint8_t default_uuid[16];
    uint8_t configured_uuid[16];
    /* The rows are linked into the table in place, so HASH_CLEAR in main only empties the table. */
    UT_hash_handle hh;
};

/* Each UUID is compared as 16 bytes against state.uuid, which beacon_parse_ad stores in reversed
   advertisement order. */
static struct model model_rows[2] = {
    {"ZENTA",
     {0x5a, 0x45, 0x4e, 0x54, 0x41, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
     {0x5a, 0x45, 0x4e, 0x54, 0x41, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02},
     {0}},
    {"ZOLB",
     {0x5a, 0x4f, 0x4c, 0x42, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
     {0x5a, 0x4f, 0x4c, 0x42, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02},
     {0}},
};

/* One entry per 6-byte address; state holds the last accepted advertised state together with its
   pending and MAC flags. */
struct device {
    uint8_t address[6];
    int last_seen;
    struct advertised state;
    UT_hash_handle hh;
};

static struct model *models;
static struct device *devices;
/* Set only by on_sigint; scan_loop reads it to tell an interrupting SIGINT from other EINTR
   wakeups. */
static volatile sig_atomic_t interrupted;

static void on_sigint(int sig)
{
    (void)sig;
    interrupted = 1;
}

static void load_models(void)
{
    for (size_t i = 0; i < sizeof model_rows / sizeof model_rows[0]; ++i)
        HASH_ADD_STR(models, code, &model_rows[i]);
}

static bool any_nonzero(const uint8_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return true;
    return false;
}

static json_t *event_object(const struct advertised *st)
{
    /* Large enough for the longest text below: 17 characters for a MAC, 15 for an address, 11 for
       a version. */
    char text[32];
    /* Key order is kept in the output by JSON_PRESERVE_ORDER in report. */
    json_t *ev = json_object();
    json_object_set_new(ev, "message_type", json_string("BEACON_BLE_SCAN"));
    json_object_set_new(ev, "is_default", json_boolean(st->is_default));
    if (any_nonzero((const uint8_t *)st->model, sizeof st->model)) {
        char model[MODEL_LEN];
        memcpy(model, st->model, sizeof model);
        /* Copied and terminated again so json_string always receives a terminated string. */
        model[MODEL_LEN - 1] = '\0';
        json_object_set_new(ev, "model", json_string(model));
    }
    if (any_nonzero(st->mac, 6)) {
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", st->mac[0], st->mac[1], st->mac[2],
                 st->mac[3], st->mac[4], st->mac[5]);
        json_object_set_new(ev, "mac", json_string(text));
    }
    if (any_nonzero(st->ipv4, 4)) {
        snprintf(text, sizeof text, "%d.%d.%d.%d", st->ipv4[0], st->ipv4[1], st->ipv4[2], st->ipv4[3]);
        json_object_set_new(ev, "ip", json_string(text));
    }
    if (any_nonzero(st->firmware, 3)) {
        snprintf(text, sizeof text, "%d.%d.%d", st->firmware[0], st->firmware[1], st->firmware[2]);
        json_object_set_new(ev, "fw_version", json_string(text));
    }
    return ev;
}

/* Writes the event file under a fresh name and renames it into place, so a
 * link planted at the fixed path in /tmp is replaced, never followed. */
static bool write_event_file(const char *text)
{
    char tmp[] = EVENT_FILE ".XXXXXX";
    /* mkstemp creates the file with mode 0600, hence the fchmod to 0644, readable by all. */
    int fd = mkstemp(tmp);
    if (fd < 0) {
        perror(EVENT_FILE);
        return false;
    }
    size_t len = strlen(text);
    bool ok = fchmod(fd, 0644) == 0 && write(fd, text, len) == (ssize_t)len && write(fd, "\n", 1) == 1;
    /* close runs even when a write failed, so the descriptor is released either way. */
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp, EVENT_FILE) == 0)
        return true;
    perror(EVENT_FILE);
    /* Removes the temporary file after any failure, including a failed rename. */
    unlink(tmp);
    return false;
}

/* True when the agent confirmed the event. */
static bool report(const struct advertised *st)
{
    json_t *ev = event_object(st);
    /* Both texts are made before the object is released; the compact one goes to the file, the
       indented one to stdout. */
    char *compact = json_dumps(ev, JSON_COMPACT | JSON_PRESERVE_ORDER);
    char *pretty = json_dumps(ev, JSON_INDENT(4) | JSON_PRESERVE_ORDER);
    json_decref(ev);
    bool written = compact && write_event_file(compact);
    if (pretty)
        printf("%s\n", pretty);
    free(compact);
    free(pretty);
    fflush(stdout);
    /* Without an event file the agent is not run. */
    if (!written)
        return false;

    char line[AGENT_LINE] = "";
    /* Only the first reply line is read, at most 127 characters. */
    FILE *agent = popen("jzv-ctrl -t event -f " EVENT_FILE, "r");
    if (agent) {
        if (!fgets(line, sizeof line, agent))
            line[0] = '\0';
        pclose(agent);
    }
    /* Success only when the reply starts with this phrase; a missing agent or no output leaves
       line empty and fails. */
    if (strncmp(line, "send custom event", strlen("send custom event")) == 0) {
        printf("Reported successfully!\n");
        fflush(stdout);
        return true;
    }
    return false;
}

static void expire(int now)
{
    struct device *d, *tmp;
    /* HASH_ITER keeps the next entry in tmp, so deleting and freeing d inside the loop is allowed. */
    HASH_ITER(hh, devices, d, tmp) {
        /* Strictly more than 300 seconds: a device silent for exactly 300 stays. */
        if (now - d->last_seen > FORGET_AFTER_S) {
            HASH_DEL(devices, d);
            free(d);
        }
    }
}

static void handle_report(const le_advertising_info *info)
{
    int now = (int)time(NULL);
    /* Forget the silent devices first, so that one heard again after its
     * silence is reported afresh even when no other device spoke meanwhile. */
    expire(now);
    struct device *d;
    HASH_FIND(hh, devices, info->bdaddr.b, 6, d);
    if (!d) {
        /* calloc gives a zeroed state and last_seen 0; if this first advertisement fails to parse,
           last_seen stays 0 and the next expire drops the entry. */
        d = calloc(1, sizeof *d);
        if (!d) {
            fprintf(stderr, "beacon-scan: out of memory\n");
            exit(255);
        }
        memcpy(d->address, info->bdaddr.b, 6);
        HASH_ADD(hh, devices, address, 6, d);
    }
    /* Parsing a copy keeps the stored state unchanged when parsing fails halfway. */
    struct advertised parsed = d->state;
    if (beacon_parse_ad(info->data, info->length, &parsed)) {
        d->last_seen = now;
        /* The whole struct is compared, so a newly set MAC flag also counts as a change. */
        if (memcmp(&parsed, &d->state, sizeof parsed) != 0) {
            d->state = parsed;
            d->state.flags |= FLAG_PENDING;
        }
        uint8_t both = FLAG_MAC_SEEN | FLAG_PENDING;
        /* Nothing is reported before a MAC element has been seen, even if other fields changed;
           the pending flag waits until then. */
        if ((d->state.flags & both) == both) {
            struct model *m;
            char code[MODEL_LEN];
            memcpy(code, d->state.model, sizeof code);
            code[MODEL_LEN - 1] = '\0';
            HASH_FIND_STR(models, code, m);
            /* The configured UUID is tested first; a known model with neither UUID, or an unknown
               model, leaves m NULL. */
            if (m && memcmp(d->state.uuid, m->configured_uuid, 16) == 0)
                d->state.is_default = false;
            else if (m && memcmp(d->state.uuid, m->default_uuid, 16) == 0)
                d->state.is_default = true;
            else
                m = NULL;
            if (!m)
                d->state.flags &= (uint8_t)~FLAG_PENDING;
            else if (report(&d->state))
                d->state.flags &= (uint8_t)~FLAG_PENDING;
            else
                sleep(1);
        }
    }
}

/* 0 on a normal end (SIGINT, another LE event), -1 on failure. */
static int scan_loop(int dd)
{
    struct hci_filter saved;
    /* The previous socket filter is saved here and put back after the loop. */
    if (radio_le_filter(dd, &saved) < 0)
        return -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    /* Installed without SA_RESTART, so a SIGINT makes the blocking read fail with EINTR. */
    sigaction(SIGINT, &sa, NULL);

    int result = 0;
    uint8_t buf[HCI_MAX_EVENT_SIZE];
    for (;;) {
        ssize_t n = read(dd, buf, 260);
        if (n < 0) {
            if (errno == EINTR && interrupted)
                break;
            if (errno == EAGAIN || errno == EINTR)
                continue;
            result = -1;
            break;
        }
        struct radio_adv_report ev;
        if (radio_parse_le_event(buf, (size_t)n, &ev) < 0) {
            result = -1;
            break;
        }
        /* Any other LE subevent ends scanning as a normal end, returning 0. */
        if (ev.subevent != EVT_LE_ADVERTISING_REPORT)
            break;
        /* ev.info may be null, and such events are skipped. */
        if (ev.info)
            handle_report(ev.info);
    }
    setsockopt(dd, SOL_HCI, HCI_FILTER, &saved, sizeof saved);
    return result;
}

static int run_command(const char *cmd)
{
    int r = system(cmd);
    /* A failed system call or an abnormal end of the command counts as -1; otherwise the command's
       exit status is returned. */
    return r == -1 || !WIFEXITED(r) ? -1 : WEXITSTATUS(r);
}

int main(void)
{
    load_models();
    int dd = -1;
    int result = -1;
    /* Each failed attempt closes the device, takes hci0 down and tries again, up to START_TRIES
       times. */
    for (int attempt = 0; attempt < START_TRIES; ++attempt) {
        const char *failure = NULL;
        if (run_command("hciconfig hci0 up") != 0) {
            failure = "Could not start up hci device";
        } else {
            int dev_id = hci_get_route(NULL);
            if (dev_id < 0)
                failure = "Could not get device route";
            else if ((dd = hci_open_dev(dev_id)) < 0)
                failure = "Could not open device";
            else if ((result = hci_le_set_scan_parameters(dd, 0x01, htobs(0x0010), htobs(0x0010), 0x00, 0x00,
                                                          1000)) < 0)
                failure = "Set scan parameters failed";
            else if ((result = hci_le_set_scan_enable(dd, 0x01, 0x01, 1000)) < 0)
                failure = "Enable scan failed";
        }
        if (failure) {
            perror(failure);
            result = -1;
            if (dd >= 0)
                hci_close_dev(dd);
            dd = -1;
            run_command("hciconfig hci0 down");
            continue;
        }
        if (scan_loop(dd) < 0)
            perror("Could not receive advertising events");
        /* The exit status follows this disable call, not the scan loop's result. */
        result = hci_le_set_scan_enable(dd, 0x00, 0x01, 1000);
        if (result < 0)
            perror("Disable scan failed");
        break;
    }
    /* dd is still open only when an attempt got as far as scanning. */
    if (dd >= 0) {
        hci_close_dev(dd);
        run_command("hciconfig hci0 down");
    }
    struct device *d, *tmp;
    HASH_ITER(hh, devices, d, tmp) {
        HASH_DEL(devices, d);
        free(d);
    }
    /* Empties the model table; the rows are static and are not freed. */
    HASH_CLEAR(hh, models);
    /* 255 when every attempt failed or disabling the scan failed. */
    return result < 0 ? 255 : 0;
}
