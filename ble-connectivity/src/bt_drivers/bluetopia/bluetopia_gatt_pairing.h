// GATT module: how a peer's LE connection (linked by the connection layer,
// known by its handle) and its GATT bearer (reported by the stack, known by
// its connection identifier) find each other in a module's records.
//
// A peer's address names neither for long: the same phone reconnects under a
// new handle and a new identifier, and the stack may report the end of its
// old bearer after the new link exists.  So records are found by handle or by
// identifier, and the address serves only to pair the two halves.  Records
// are kept oldest first; each has `addr` (most significant first), `conn`,
// `conn_id`, `linked` and `connected`.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_PAIRING_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_PAIRING_H

#include <cstdint>
#include <cstring>
#include <vector>

struct QorvBleConn_s;

namespace bluetopia_gatt_pairing {

// The record of a bearer the stack reported and has not ended.
template <typename Rec> Rec* ByConnId(const std::vector<Rec*>& recs, uint32_t conn_id)
{
    for (Rec* r : recs)
        if (r->connected && r->conn_id == conn_id) return r;
    return nullptr;
}

// The record of a linked connection.
template <typename Rec> Rec* ByConn(const std::vector<Rec*>& recs, const QorvBleConn_s* conn)
{
    for (Rec* r : recs)
        if (r->linked && r->conn == conn) return r;
    return nullptr;
}

// The record a linked connection takes: its own, else the newest bearer of
// its peer that no connection has taken; null when a new one is needed.
template <typename Rec> Rec* ForLink(const std::vector<Rec*>& recs, const QorvBleConn_s* conn, const uint8_t addr[6])
{
    if (Rec* r = ByConn(recs, conn)) return r;
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
        if (!(*it)->linked && (*it)->connected && std::memcmp((*it)->addr, addr, 6) == 0) return *it;
    return nullptr;
}

// The record a bearer the stack reports takes: its own when it was reported
// before, else the newest linked connection of its peer still without a
// bearer; null when a new one is needed.  A peer has one bearer at a time,
// so one of the same address still marked up ended unreported: it is marked
// down first, and `drop` is called for it when no connection holds it.
template <typename Rec, typename Drop>
Rec* ForBearer(std::vector<Rec*>& recs, const uint8_t addr[6], uint32_t conn_id, Drop drop)
{
    if (Rec* r = ByConnId(recs, conn_id)) return r;
    std::vector<Rec*> stale;
    for (Rec* r : recs)
        if (r->connected && std::memcmp(r->addr, addr, 6) == 0) stale.push_back(r);
    for (Rec* r : stale) {
        r->connected = 0;
        if (!r->linked) drop(r);
    }
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
        if ((*it)->linked && !(*it)->connected && std::memcmp((*it)->addr, addr, 6) == 0) return *it;
    return nullptr;
}

} // namespace bluetopia_gatt_pairing

#endif
