/* wifi-peer-stats: prints the per-peer statistics events of the Wi-Fi driver
 * for one interface until killed. */
#include "peer_stats.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wifi_nl80211_wrapper.h>

/* Exits with -5 when no interface name is given or the netlink setup fails; otherwise it never
   returns. */
int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "Invalid commands args\n");
        return -5;
    }
    /* Set before the event thread starts, so every event is filtered by this name. */
    peer_stats_set_interface(argv[1]);

    /* Static storage keeps the context valid for the whole process, since the event thread started
       below is given its address. */
    static struct wifi_nl80211_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.event_callback = peer_stats_event;

    if (wifi_init_nl80211(&ctx) != 0) {
        fprintf(stderr, "unable to create NL socket\n");
        return -5;
    }
    if (wifi_nl80211_start_event_thread(&ctx) != 0) {
        fprintf(stderr, "Unable to setup nl80211 event thread\n");
        wifi_destroy_nl80211(&ctx);
        return -5;
    }
    /* All the work runs in the event thread; the main thread only idles until the process is
       killed. */
    for (;;)
        usleep(1000);
}
