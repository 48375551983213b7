/* The vendor's nl80211 wrapper interface as the Wi-Fi tools use it: open the
 * driver's netlink access, start the thread that delivers the driver's vendor
 * events to a callback, release the access. This is the stand-in's copy of
 * the interface, laid out for 64-bit hosts; the replay hooks are described in
 * wifi_sim.h. */
#ifndef WIFI_NL80211_WRAPPER_H
#define WIFI_NL80211_WRAPPER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the wrapper's event thread for every vendor event: interface
 * name, vendor subcommand, the event's netlink attribute stream and its
 * length in bytes. */
typedef void (*wifi_event_callback)(char *ifname, uint32_t subcmd, uint8_t *data, size_t len);

/* The 32-byte record every call takes. The caller zeroes it and sets only
 * event_callback; every other byte belongs to the wrapper. (On the 32-bit
 * device the callback is the word at offset 20; a 64-bit pointer needs the
 * next aligned slot.) */
struct wifi_nl80211_ctx {
    void *nl_handle;
    void *event_thread;
    uint32_t family_id;
    uint32_t reserved;
    wifi_event_callback event_callback;
};

/* 0 on success. */
int wifi_init_nl80211(struct wifi_nl80211_ctx *ctx);
/* 0 on success; events reach ctx->event_callback from then on. */
int wifi_nl80211_start_event_thread(struct wifi_nl80211_ctx *ctx);
/* Releases what wifi_init_nl80211 created. */
void wifi_destroy_nl80211(struct wifi_nl80211_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
