// Driver configuration: the JSON text of the create record, parsed once.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_CONFIG_H
#define QORV_BT_DRIVERS_BLUETOPIA_CONFIG_H

#include <cstddef>
#include <cstdint>

#include "bt_drivers/bluetopia/bluetopia.h"
#include "btstack/btstack.h"

struct BluetopiaCfg_gas_t {
    char* device_name;
    uint16_t appearance;
};

struct BluetopiaCfg {
    uint32_t kind; // BTS_Transport_Kind_t
    uint32_t size; // of the transport description for that kind
    BTS_Transport_t transport; // its strings are owned by this record
    double tx_path, rx_path;   // dB
    uint32_t max_queued_packets;
    uint32_t max_prepared_writes;
    BluetopiaCfg_gas_t* gas; // generic access service or null
    char* recovery_cmd;
    char* hci_log_path;
};

// Parses `json`; null (with the error logged) when it is not a valid configuration.
BluetopiaCfg* BluetopiaCfg_parse(const char* json, QorvBle_log_cb log);
int BluetopiaCfg_destroy(BluetopiaCfg* cfg);

// Finds `key` among the outermost members of the object text [obj, obj+len):
// the raw value (string contents without quotes, escapes kept; bracketed text
// for objects and arrays; the characters of a number or literal).  A missing
// key or an empty value gives false.
bool BluetopiaCfg_lookup(const char* obj, size_t len, const char* key, const char** value, size_t* value_len);

#endif
