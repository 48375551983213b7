// Writes one of the VPN daemons' durable files into a directory with the
// daemon's own routine, for durable_write_test.py, which makes the flush of
// the temporary file fail under strace. Exit status 0 when the routine
// reports success, 1 when it reports failure, 2 on a bad command line.
//   vpn_durable_write <zemlink-status|zemlink-endpoint|zemlink-credentials|wgvpn-status> <dir>
#include "wgvpn_daemon.h"
#include "zk_status.h"
#include "zk_support.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <kind> <dir>\n", argv[0]);
        return 2;
    }
    const char *kind = argv[1], *dir = argv[2];
    int result;
    if (strcmp(kind, "zemlink-status") == 0) {
        connection_status r;
        memset(&r, 0, sizeof r);
        r.state = ZK_CONNECTED;
        r.detailed = ZK_STATUS_CONNECTED;
        r.timestamp = 200;
        r.connected_at = 100;
        snprintf(r.message, sizeof r.message, "Zemlink connection active");
        snprintf(r.endpoint, sizeof r.endpoint, "203.0.113.2:51820");
        result = write_connection_status(dir, &r);
    } else if (strcmp(kind, "zemlink-endpoint") == 0) {
        result = save_endpoint_file(dir, "203.0.113.2");
    } else if (strcmp(kind, "zemlink-credentials") == 0) {
        client_credentials c;
        memset(&c, 0, sizeof c);
        snprintf(c.client_id, sizeof c.client_id, "device-1");
        snprintf(c.token, sizeof c.token, "tok");
        snprintf(c.secret, sizeof c.secret, "new-secret");
        c.version = 1;
        result = save_client_credentials(dir, &c);
    } else if (strcmp(kind, "wgvpn-status") == 0) {
        status_record r;
        memset(&r, 0, sizeof r);
        r.state = 2;
        snprintf(r.endpoint, sizeof r.endpoint, "10.9.9.9:51820");
        snprintf(r.internet_state, sizeof r.internet_state, "online");
        result = write_status_file(dir, &r);
    } else {
        fprintf(stderr, "unknown kind: %s\n", kind);
        return 2;
    }
    return result == 0 ? 0 : 1;
}
