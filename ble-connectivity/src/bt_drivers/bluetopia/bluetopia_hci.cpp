// HCI module.
#include "bt_drivers/bluetopia/bluetopia_hci.h"

#include <cstring>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_hci.cpp";

// kCore50 is the index of "5.0" in the CoreVersion table.
constexpr uint32_t kCore50 = 9;

bool Live(const BluetopiaHci* hci)
{
    return hci && hci->magic == BLUETOPIA_HCI_MAGIC;
}

const char* CoreVersion(uint32_t v)
{
    static const char* const names[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0",
                                        "4.0",  "4.1", "4.2", "5.0", "5.1", "5.2"};
    // Any version past the table's last entry is shown as "Unknown".
    return v < sizeof names / sizeof names[0] ? names[v] : "Unknown";
}

// Only controllers of core 5.0 and later know the command.
int WriteCompensation(BluetopiaHci* hci, const char* func)
{
    // Older controllers skip the write, and the skip counts as success.
    if (hci->hci_version < kCore50) return 0;
    uint8_t status = 0;
    // The HCI command takes tenths of a dB, so 2.5 dB becomes 25. Anything finer than a tenth is
    // truncated toward zero.
    auto tx = int16_t(hci->tx_path * 10);
    auto rx = int16_t(hci->rx_path * 10);
    if (BluetopiaError_check(BTS_HCI_LE_Write_RF_Path_Compensation(hci->stack_id, tx, rx, &status), func, __LINE__,
                             hci->err) < 0)
        return 1;
    // A nonzero controller status is only warned about and still returns 0.
    if (status != 0) BT_WARN(hci->log, "Bad status: %u", unsigned(status));
    return 0;
}

} // namespace

// The version is read first, then the LE features, then the compensation is written. Any failure
// frees the record and returns 1 without touching *out.
int BluetopiaHci_init(BluetopiaHci** out, unsigned stack_id, double tx_path, double rx_path, QorvBle_log_cb log,
                      BluetopiaError* err)
{
    if (!out) return 1;
    auto* hci = new (std::nothrow) BluetopiaHci;
    if (!hci) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaHci)));
        return 1;
    }
    hci->magic = BLUETOPIA_HCI_MAGIC;
    hci->stopped.store(0);
    hci->stack_id = stack_id;
    hci->log = log;
    hci->err = err;
    hci->tx_path = tx_path;
    hci->rx_path = rx_path;
    hci->hci_version = 0;
    std::memset(hci->le_features, 0, sizeof hci->le_features);

    uint8_t status = 0, version = 0;
    // Every jump to fail returns 1, since result is never changed.
    int result = 1;
    if (BluetopiaError_check(BTS_HCI_Read_Local_Version(stack_id, &status, &version), "BluetopiaHci_init", __LINE__,
                             err) < 0) {
        goto fail;
    }
    if (status != 0) {
        BT_ERR(log, "Bad status: %u", unsigned(status));
        goto fail;
    }
    hci->hci_version = version;
    if (BluetopiaError_check(BTS_HCI_LE_Read_Local_Supported_Features(stack_id, &status, hci->le_features),
                             "BluetopiaHci_init", __LINE__, err) < 0) {
        goto fail;
    }
    if (status != 0) {
        BT_ERR(log, "Bad status: %u", unsigned(status));
        goto fail;
    }
    BT_DEBUG(log,
             "[HCI] Device chipset: %s, LE supported features: "
             "[0x%02x][0x%02x][0x%02x][0x%02x][0x%02x][0x%02x][0x%02x][0x%02x]",
             CoreVersion(hci->hci_version), hci->le_features[7], hci->le_features[6], hci->le_features[5],
             hci->le_features[4], hci->le_features[3], hci->le_features[2], hci->le_features[1], hci->le_features[0]);
    if (WriteCompensation(hci, "BluetopiaHci_init") != 0) goto fail;
    *out = hci;
    return 0;
fail:
    // The magic is cleared before delete, as deinit also does.
    hci->magic = 0;
    delete hci;
    return result;
}

// stack_id is replaced before the write. If the write fails the module stays stopped.
int BluetopiaHci_resume(BluetopiaHci* hci, unsigned stack_id)
{
    if (!Live(hci)) return 2;
    hci->stack_id = stack_id;
    if (WriteCompensation(hci, "BluetopiaHci_resume") != 0) return 1;
    hci->stopped.store(0);
    return 0;
}

// Only sets the flag. While it is set, the feature and RSSI getters return 2.
int BluetopiaHci_stop(BluetopiaHci* hci)
{
    if (!Live(hci)) return 2;
    hci->stopped.store(1);
    return 0;
}

int BluetopiaHci_deinit(BluetopiaHci* hci)
{
    if (!hci) return 1;
    if (!Live(hci)) return 2;
    hci->magic = 0;
    delete hci;
    return 0;
}

int BluetopiaHci_le_features_get(const BluetopiaHci* hci, uint8_t features[8])
{
    // A null output buffer also returns 2, not 1.
    if (!Live(hci) || hci->stopped.load() || !features) return 2;
    std::memcpy(features, hci->le_features, 8);
    return 0;
}

int BluetopiaHci_rssi_get(BluetopiaHci* hci, uint16_t handle, int8_t* rssi)
{
    if (!Live(hci) || hci->stopped.load()) return 2;
    if (!rssi) return 1;
    uint8_t status = 0;
    uint16_t got = 0;
    int8_t value = 0;
    if (BluetopiaError_check(BTS_HCI_Read_RSSI(hci->stack_id, handle, &status, &got, &value), "BluetopiaHci_rssi_get",
                             __LINE__, hci->err) < 0)
        return 1;
    // A reply for a different connection handle is treated as an error even if status is 0.
    if (got != handle) {
        BT_ERR(hci->log, "Connection handle mismatch exp: %u, got: %u", unsigned(handle), unsigned(got));
        return 1;
    }
    if (status != 0) {
        BT_WARN(hci->log, "Bad status: %u", unsigned(status));
        // 0x02 is HCI's Unknown Connection Identifier, and it is mapped to 2. Every other nonzero
        // status gives 1.
        return status == 0x02 ? 2 : 1;
    }
    *rssi = value;
    return 0;
}
