// Records of the GATT client shared by its two source units (values and
// database discovery).  Internal to the driver.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_CLIENT_IMPL_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_CLIENT_IMPL_H

#include <deque>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gatt.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_client.h"

// One read or write operation of the caller: a single request, or a chain
// of requests that the module issues as the responses arrive.
struct BluetopiaGattClient_op {
    uint32_t handle = 0;
    uint32_t trans_id = 0; // of the request on its way; 0 while waiting
    uint32_t offset = 0;
    uint32_t limit = 0;          // reads: the most bytes wanted
    std::vector<uint8_t> data;   // reads: bytes so far; writes: the value
    uint32_t sent = 0, chunk = 0; // prepared writes: bytes prepared, in the request on its way
    bool prepared = false, executing = false;
    void* ctx = nullptr;
    QorvBleGattc_value_read_cb read_cb = nullptr;
    QorvBleGattc_value_write_cb write_cb = nullptr;
};

// The copy of the peer's database, records with the lists they point to.
struct BluetopiaGattClient_desc {
    QorvBleGattc_desc_t rec{};
    std::string uuid;
};
struct BluetopiaGattClient_char {
    QorvBleGattc_char_t rec{};
    std::string uuid;
    std::vector<uint32_t> descs;
    std::list<BluetopiaGattClient_desc> desc_nodes;
};
struct BluetopiaGattClient_service {
    QorvBleGattc_service_t rec{};
    std::string uuid;
    std::vector<uint32_t> included_by, included, chars;
    std::vector<std::string> included_uuids; // beside `included`, as the stack reported them
    std::list<BluetopiaGattClient_char> char_nodes;
};

struct BluetopiaGattClient_conn {
    BluetopiaGattClient_conn* next = nullptr;
    uint32_t conn_id = 0;
    uint8_t addr[6] = {};
    QorvBleConn_s* conn = nullptr;
    std::list<BluetopiaGattClient_service> db;
    std::deque<BluetopiaGattClient_op> reads;       // the head runs
    std::list<BluetopiaGattClient_op> writes;       // write requests on their way
    std::deque<BluetopiaGattClient_op> long_writes; // prepared sequences; the head runs
    std::deque<BluetopiaGattClient_op> commands;    // writes without response waiting for queue space
    std::vector<std::pair<uint32_t, uint32_t>> indications; // handle, transaction
    bool alloc_fail = false;
    uint16_t mtu = 23;
    QorvBleGattc_db_update_cb db_cb = nullptr;
    void* db_ctx = nullptr;
    QorvBleGattc_notify_cb notify = nullptr;
};

BluetopiaGattClient_conn* BluetopiaGattClient_find(BluetopiaGattClient* c, QorvBleConn_s* conn);
BluetopiaGattClient_conn* BluetopiaGattClient_find_id(BluetopiaGattClient* c, uint32_t conn_id);
void BluetopiaGattClient_fill_db_slots(QorvBt_t* bt);

#endif
