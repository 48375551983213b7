/* Simulated nl80211 wrapper: the event thread replays a fixture file instead
 * of listening to the driver. */
#include "wifi_nl80211_wrapper.h"
#include "wifi_sim.h"

#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* MAX_LINE bounds one fixture line as fgets reads it, newline and terminator included; the decoded
   payload buffer in replay_line holds MAX_LINE / 2 bytes because two hex digits make one byte. */
enum { MAX_LINE = 65536, MAX_IFNAME = 64 };

_Static_assert(sizeof(struct wifi_nl80211_ctx) == 32, "the wrapper record is 32 bytes");

/* Reached through ctx->nl_handle: wifi_init_nl80211 allocates it, wifi_nl80211_start_event_thread
   fills thread, and wifi_destroy_nl80211 frees it. */
struct sim_state {
    pthread_t thread;
    char *events_path;
};

/* True only when WIFI_SIM_FAIL equals what exactly, so setting it to "init" or "thread" makes just
   that step return -1. */
static int fail_requested(const char *what)
{
    const char *fail = getenv("WIFI_SIM_FAIL");
    return fail && strcmp(fail, what) == 0;
}

static int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = tolower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Decodes HEX into out (capacity bytes); returns the byte count or -1. */
static long decode_hex(const char *hex, uint8_t *out, size_t capacity)
{
    size_t n = 0;
    while (*hex && !isspace((unsigned char)*hex)) {
        int hi = hex_value(hex[0]);
        /* An odd trailing digit gives lo = -1, so "abc" fails instead of reading past the
           terminator. */
        int lo = hex[1] ? hex_value(hex[1]) : -1;
        if (hi < 0 || lo < 0 || n >= capacity)
            return -1;
        out[n++] = (uint8_t)(hi << 4 | lo);
        hex += 2;
    }
    return (long)n;
}

/* Lines are IFNAME SUBCMD HEX; blank lines and lines whose first token starts with '#' are skipped
   silently, and malformed ones are reported on stderr and dropped. */
static void replay_line(struct wifi_nl80211_ctx *ctx, char *line, unsigned lineno)
{
    char ifname[MAX_IFNAME];
    char *save = NULL;
    char *name = strtok_r(line, " \t\r\n", &save);
    char *subcmd_text = strtok_r(NULL, " \t\r\n", &save);
    char *hex = strtok_r(NULL, " \t\r\n", &save);
    if (!name || name[0] == '#')
        return;
    char *end = NULL;
    unsigned long subcmd = subcmd_text ? strtoul(subcmd_text, &end, 0) : 0;
    /* A non-empty *end rejects trailing text such as "12x"; base 0 accepts "16" and "0x10" alike;
       the name may have at most MAX_IFNAME - 1 = 63 characters. */
    if (!subcmd_text || *end || subcmd > UINT32_MAX || strlen(name) >= sizeof ifname) {
        fprintf(stderr, "wifi-sim: line %u: expected IFNAME SUBCMD HEX\n", lineno);
        return;
    }
    snprintf(ifname, sizeof ifname, "%s", name);
    /* Static, so the data pointer handed to the callback is overwritten by the next replayed line;
       a missing HEX token delivers a zero-length payload. */
    static uint8_t data[MAX_LINE / 2];
    long len = hex ? decode_hex(hex, data, sizeof data) : 0;
    if (len < 0) {
        fprintf(stderr, "wifi-sim: line %u: bad hex data\n", lineno);
        return;
    }
    if (ctx->event_callback)
        ctx->event_callback(ifname, (uint32_t)subcmd, data, (size_t)len);
}

static void *event_thread(void *arg)
{
    struct wifi_nl80211_ctx *ctx = arg;
    struct sim_state *state = ctx->nl_handle;
    if (state->events_path) {
        FILE *f = fopen(state->events_path, "r");
        if (!f) {
            perror(state->events_path);
        } else {
            static char line[MAX_LINE];
            unsigned lineno = 0;
            while (fgets(line, sizeof line, f)) {
                ++lineno;
                replay_line(ctx, line, lineno);
            }
            fclose(f);
        }
    }
    /* Runs only after the whole file has been replayed, and ends the process with status 0 instead
       of letting the thread return. */
    if (getenv("WIFI_SIM_EXIT"))
        exit(0);
    return NULL;
}

int wifi_init_nl80211(struct wifi_nl80211_ctx *ctx)
{
    if (!ctx || fail_requested("init"))
        return -1;
    struct sim_state *state = calloc(1, sizeof *state);
    if (!state)
        return -1;
    const char *path = getenv("WIFI_SIM_EVENTS");
    state->events_path = path ? strdup(path) : NULL;
    ctx->nl_handle = state;
    /* A fixed value, as nothing is resolved here; the replay thread is not started yet either. */
    ctx->family_id = 0x1f;
    return 0;
}

int wifi_nl80211_start_event_thread(struct wifi_nl80211_ctx *ctx)
{
    if (!ctx || !ctx->nl_handle || fail_requested("thread"))
        return -1;
    struct sim_state *state = ctx->nl_handle;
    if (pthread_create(&state->thread, NULL, event_thread, ctx) != 0)
        return -1;
    /* Points at the pthread_t inside the state, which wifi_destroy_nl80211 frees. */
    ctx->event_thread = &state->thread;
    return 0;
}

void wifi_destroy_nl80211(struct wifi_nl80211_ctx *ctx)
{
    if (!ctx || !ctx->nl_handle)
        return;
    struct sim_state *state = ctx->nl_handle;
    free(state->events_path);
    free(state);
    /* Cleared so a second destroy returns early; WIFI_SIM_DESTROY_MARK, when set, names a file
       that is created or truncated as an outside sign that destroy ran. */
    ctx->nl_handle = NULL;
    const char *mark = getenv("WIFI_SIM_DESTROY_MARK");
    if (mark) {
        FILE *f = fopen(mark, "w");
        if (f)
            fclose(f);
    }
}
