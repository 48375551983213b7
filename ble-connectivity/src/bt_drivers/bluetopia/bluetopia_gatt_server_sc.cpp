// GATT server: Service Changed.  After the database changed, every peer that
// enabled Service Changed indications is told that any handle may have
// changed (0x0001 to 0xFFFF), after the indication it may be waiting for.
#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_pairing.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_server.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gatt_server_sc.cpp";

// The Service Changed CCCD is compared against this exact value; any other stored value means no
// indication is sent.
constexpr uint16_t kIndicationsEnabled = 2;
// sc_due is 0 when nothing is pending. kDue means an indication waits until the peer confirms the
// indication it already has. kOutstanding means one was sent and awaits its own confirmation.
constexpr uint8_t kDue = 1, kOutstanding = 2;

using Conn = BluetopiaGattServer_conn;

// The record of the bearer an event came on.
Conn* Find(BluetopiaGattServer* s, uint32_t conn_id, const BTS_BD_ADDR_t& a)
{
    if (Conn* c = bluetopia_gatt_pairing::ByConnId(s->conns, conn_id)) return c;
    BT_WARN(s->log, "[%02X:%02X:%02X:%02X:%02X:%02X] Connection not found", a.b[5], a.b[4], a.b[3], a.b[2], a.b[1],
            a.b[0]);
    return nullptr;
}

// On success the peer is marked outstanding. On failure sc_due is cleared so the peer's queue is
// not held back, and 1 is returned instead of 0.
int Send(BluetopiaGattServer* s, Conn* c)
{
    int r = BluetopiaError_check(BTS_GATT_Service_Changed_Indication(s->stack_id.load(), c->conn_id, 0x0001, 0xFFFF),
                                 "BluetopiaGattServer_service_changed_indication_send", __LINE__, s->err);
    c->sc_due = r > 0 ? kOutstanding : 0;
    return r > 0 ? 0 : 1;
}

// An event whose size differs from T or whose data is null yields nullptr, and the caller then
// ignores the event.
template <typename T> const T* Data(const BTS_GATT_Event_t* ev)
{
    return ev->size == sizeof(T) && ev->data ? static_cast<const T*>(ev->data) : nullptr;
}

} // namespace

// db_changed is cleared before the stopped check, so a change made while stopped is dropped rather
// than sent later. Peers with sc_due already set are skipped, because one indication over 0x0001
// to 0xFFFF covers every change. Peers with queued indications are only marked due.
void BluetopiaGattServer_service_changed_release(BluetopiaGattServer* s)
{
    if (!s->db_changed) return;
    s->db_changed = 0;
    if (s->stopped.load()) return;
    for (Conn* c : s->conns) {
        if (c->sc_due || !c->connected) continue;
        if (!c->indications.empty()) c->sc_due = kDue;
        else if (c->sc_cccd == kIndicationsEnabled) Send(s, c);
    }
}

// A due indication is sent here, or dropped if the peer has turned indications off since. True
// means the caller must keep its own queue waiting for this confirmation.
bool BluetopiaGattServer_service_changed_after_confirmation(BluetopiaGattServer* s, Conn* c)
{
    if (c->sc_due == kDue) {
        if (c->sc_cccd == kIndicationsEnabled) Send(s, c);
        else c->sc_due = 0;
    }
    return c->sc_due == kOutstanding;
}

void BluetopiaGattServer_service_changed_event(BluetopiaGattServer* s, const BTS_GATT_Event_t* ev)
{
    switch (ev->type) {
    case BTS_GATT_CET_SERVICE_CHANGED_READ_REQUEST:
        if (auto* d = Data<BTS_GATT_Service_Changed_Read_Data_t>(ev)) {
            Conn* c = Find(s, d->conn_id, d->address);
            // The read is answered even when the connection is unknown, with 0.
            BluetopiaError_check(BTS_GATT_Service_Changed_CCCD_Read_Response(s->stack_id.load(), d->trans_id,
                                                                              c ? c->sc_cccd : 0),
                                 "BluetopiaGattServer_connection_event_cccd_read_req", __LINE__, s->err);
        }
        break;
    case BTS_GATT_CET_SERVICE_CHANGED_CCCD_UPDATE:
        if (auto* d = Data<BTS_GATT_Service_Changed_CCCD_Update_Data_t>(ev)) {
            if (Conn* c = Find(s, d->conn_id, d->address)) c->sc_cccd = d->cccd;
        }
        break;
    case BTS_GATT_CET_SERVICE_CHANGED_CONFIRMATION:
        if (auto* d = Data<BTS_GATT_Service_Changed_Confirmation_Data_t>(ev)) {
            if (Conn* c = Find(s, d->conn_id, d->address)) {
                // The state is cleared before the queue resumes, so the next release can mark this
                // peer again.
                c->sc_due = 0;
                BluetopiaGattServer_indications_send(s, c);
            }
        }
        break;
    default: break;
    }
}
