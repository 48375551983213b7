// Connection slots of the operations table: their argument checks, then the
// connection pool.
#include <cstring>

#include "bt_drivers/bluetopia/bluetopia_gap_conns.h"

namespace {

const QorvBle_caps_conn_t kConnCaps = BluetopiaBt_get().caps.conn;

bool AllBytes(const uint8_t a[6], uint8_t v)
{
    for (int i = 0; i < 6; ++i)
        if (a[i] != v) return false;
    return true;
}

// A peer we may connect to: a public address, or a static random one, and
// never all zero or all one (for random addresses: below the two type bits).
int PeerCheck(const QorvBle_addr_t* peer)
{
    if (!peer) return 5;
    if (peer->type != QORV_BLE_ADDR_TYPE_PUBLIC && peer->type != QORV_BLE_ADDR_TYPE_RANDOM) return 10;
    uint8_t a[6];
    std::memcpy(a, peer->addr, 6);
    if (peer->type == QORV_BLE_ADDR_TYPE_RANDOM) {
        if (a[0] < 0xC0) return 9;
        a[0] &= 0x3F;
        if (AllBytes(a, 0)) return 9;
        a[0] |= 0xC0;
    } else if (AllBytes(a, 0)) {
        return 9;
    }
    return AllBytes(a, 0xFF) ? 9 : 0;
}

QorvBleConn_s* Create(QorvBle_s* ble, const QorvBleConn_cbs_t* cbs)
{
    if (!ble || !cbs) return nullptr;
    BluetopiaGapConns* pool = nullptr;
    if (Bluetopia_conns_of_device(ble, &pool) != 0) return nullptr;
    return BluetopiaGapConns_create(pool, ble, cbs);
}

int Destroy(QorvBleConn_s* conn)
{
    if (!conn) return 4;
    return BluetopiaGapConns_destroy(conn);
}

int DeviceGet(QorvBleConn_s* conn, QorvBle_s** ble)
{
    if (!ble) return 3;
    if (!conn) return 4;
    return BluetopiaGapConns_device_get(conn, ble);
}

int Open(QorvBleConn_s* conn, const QorvBle_addr_t* peer, QorvBleConn_phy_e phy)
{
    if (int r = PeerCheck(peer)) return r;
    // Callers hand in any u32 here: read it as such, not as the enum.
    uint32_t p;
    std::memcpy(&p, &phy, sizeof p);
    if (p != QORV_BLE_CONN_PHY_1M && p != QORV_BLE_CONN_PHY_CODED) return 11;
    if (!(kConnCaps.phys & (1u << (p - 1)))) return 11;
    if (!conn) return 4;
    return BluetopiaGapConns_open(conn, peer, phy);
}

int Close(QorvBleConn_s* conn)
{
    if (!conn) return 4;
    return BluetopiaGapConns_close(conn, true, true);
}

int AddrGet(QorvBleConn_s* conn, QorvBle_addr_t* addr)
{
    if (!addr) return 5;
    if (!conn) return 4;
    return BluetopiaGapConns_addr_get(conn, addr);
}

int PhySet(QorvBleConn_s* conn, QorvBleConn_phy_e phy)
{
    // Callers hand in any u32 here: read it as such, not as the enum.
    uint32_t p;
    std::memcpy(&p, &phy, sizeof p);
    if (p < QORV_BLE_CONN_PHY_1M || p > QORV_BLE_CONN_PHY_CODED || !(kConnCaps.phys & (1u << (p - 1)))) return 11;
    if (!conn) return 4;
    return BluetopiaGapConns_phy_set(conn, phy);
}

int PhyGet(QorvBleConn_s* conn, QorvBleConn_phy_e* phy)
{
    if (!phy) return 6;
    if (!conn) return 4;
    return BluetopiaGapConns_phy_get(conn, phy);
}

int ParamsSet(QorvBleConn_s* conn, QorvBleConn_params_t params)
{
    // 6 units (7.5 ms) is the shortest interval the core specification allows.
    if (params.max_interval < 6 || params.max_interval > 3200) return 12;
    if (params.min_interval < 6 || params.min_interval > 3200 || params.min_interval > params.max_interval) return 13;
    if (params.latency >= 500) return 14;
    if (params.timeout < 10 || params.timeout > 3200 ||
        (1u + params.latency) * params.max_interval >= 4u * params.timeout)
        return 15;
    if (!conn) return 4;
    return BluetopiaGapConns_params_set(conn, &params);
}

int ParamsGet(QorvBleConn_s* conn, QorvBleConn_params_t* params)
{
    if (!params) return 7;
    if (!conn) return 4;
    return BluetopiaGapConns_params_get(conn, params);
}

int RssiRequest(QorvBleConn_s* conn)
{
    if (!conn) return 4;
    return BluetopiaGapConns_rssi_update(conn);
}

} // namespace

void BluetopiaGapConns_fill_slots(QorvBt_t* bt)
{
    bt->conn_create = Create;
    bt->conn_destroy = Destroy;
    bt->conn_device_get = DeviceGet;
    bt->conn_open = Open;
    bt->conn_close = Close;
    bt->conn_addr_get = AddrGet;
    bt->conn_phy_set = PhySet;
    bt->conn_phy_get = PhyGet;
    bt->conn_params_set = ParamsSet;
    bt->conn_params_get = ParamsGet;
    bt->conn_rssi_request = RssiRequest;
}
