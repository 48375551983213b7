// HCI module: controller version and LE features, RF path compensation, RSSI reads.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_HCI_H
#define QORV_BT_DRIVERS_BLUETOPIA_HCI_H

#include <atomic>
#include <cstdint>

#include "bt_drivers/bluetopia/bluetopia_error.h"

// Set by init and cleared by deinit or a failed init. Every call except init checks it first.
#define BLUETOPIA_HCI_MAGIC 0xfeeefeeeu

struct BluetopiaHci {
    uint32_t magic;
    // Set by stop. Cleared by resume only after the compensation write succeeds.
    std::atomic<uint8_t> stopped;
    unsigned stack_id;
    QorvBle_log_cb log;
    BluetopiaError* err;
    // The controller's core version code, which indexes the CoreVersion table, for example 9 for
    // 5.0.
    uint32_t hci_version;
    // Byte 0 holds the least significant feature bits, so bit 12 is byte 1, mask 0x10.
    uint8_t le_features[8];
    // Sent to the controller as tenths of a dB at init and at every resume.
    double tx_path, rx_path; // dB
};

// LE Extended Advertising: feature bit 12.
#define BLUETOPIA_HCI_LE_EXT_ADV(features) (((features)[1] & 0x10) != 0)

int BluetopiaHci_init(BluetopiaHci** out, unsigned stack_id, double tx_path, double rx_path, QorvBle_log_cb log,
                      BluetopiaError* err);
int BluetopiaHci_resume(BluetopiaHci* hci, unsigned stack_id);
int BluetopiaHci_stop(BluetopiaHci* hci);
int BluetopiaHci_deinit(BluetopiaHci* hci);
int BluetopiaHci_le_features_get(const BluetopiaHci* hci, uint8_t features[8]);
int BluetopiaHci_rssi_get(BluetopiaHci* hci, uint16_t handle, int8_t* rssi);

#endif
