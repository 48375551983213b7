// Generic access service.
#include "bt_drivers/bluetopia/bluetopia_gatt_generic_access_service.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "bt_drivers/bluetopia/bluetopia_common.h"
#include "bt_drivers/bluetopia/bluetopia_gatt_uuid.h"

namespace {

const char kSrc[] = "bt_drivers/bluetopia/bluetopia_gatt_generic_access_service.cpp";

// Both characteristics get only the read property and read permission, so they are read-only.
constexpr uint8_t kPropRead = 0x02;
constexpr uint8_t kPermReadable = 0x01;
// Statuses for the server's read and write responses, where 0 means success.
constexpr uint32_t kStatusReadNotPermitted = 2;
constexpr uint32_t kStatusWriteNotPermitted = 3;
constexpr uint32_t kStatusInvalidOffset = 7;

} // namespace

// The configured name is copied, so the configuration need not outlive the service. Service 1800
// is then registered with read-only 2A00 and 2A01. Any failure undoes what was done and returns 1;
// device_name must not be null.
int BluetopiaGas_create(BluetopiaGas** out, BluetopiaGattServer* server, const BluetopiaCfg_gas_t* cfg,
                        QorvBle_log_cb log, void* ctx)
{
    if (!out || !server || !cfg) return 1;
    // Value-initialized, so service reads 0 until the server assigns a handle; the cleanup after a
    // failed registration relies on that.
    auto* gas = new (std::nothrow) BluetopiaGas();
    if (!gas) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaGas)));
        return 1;
    }
    gas->log = log;
    gas->ctx = ctx;
    gas->server = server;
    gas->appearance = cfg->appearance;
    size_t len = std::strlen(cfg->device_name);
    gas->name = static_cast<char*>(std::malloc(len + 1));
    if (!gas->name) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(len + 1));
        delete gas;
        return 1;
    }
    std::memcpy(gas->name, cfg->device_name, len + 1);
    BluetopiaGattsDb* db = server->db;
    if (BluetopiaGattsDb_service_add(db, 0, "1800", 0, &gas->service) != 0 ||
        BluetopiaGattsDb_char_add(db, "2A00", kPropRead, kPermReadable, gas->service, &gas->name_handle) != 0 ||
        BluetopiaGattsDb_char_add(db, "2A01", kPropRead, kPermReadable, gas->service, &gas->appearance_handle) != 0 ||
        BluetopiaGattsDb_service_enable(db, gas->service, true) != 0) {
        if (gas->service) BluetopiaGattsDb_service_remove(db, gas->service);
        std::free(gas->name);
        delete gas;
        return 1;
    }
    *out = gas;
    return 0;
}

void BluetopiaGas_destroy(BluetopiaGas* gas)
{
    if (!gas) return;
    BluetopiaGattsDb_service_remove(gas->server->db, gas->service);
    std::free(gas->name);
    delete gas;
}

bool BluetopiaGas_read_request(BluetopiaGas* gas, BluetopiaGattServer_conn* rec, uint32_t handle, uint32_t offset)
{
    if (!gas) return false;
    // A read of the service handle itself is refused.
    if (handle == gas->service) {
        BluetopiaGattServer_rec_read_rsp(gas->server, rec, kStatusReadNotPermitted, 0, nullptr);
        return true;
    }
    if (handle == gas->name_handle) {
        size_t len = std::strlen(gas->name);
        // An offset equal to the length gives an empty value. Example: for name "abc", offset 1
        // sends "bc", offset 3 sends nothing, and offset 4 gets Invalid Offset.
        if (offset > len) BluetopiaGattServer_rec_read_rsp(gas->server, rec, kStatusInvalidOffset, 0, nullptr);
        else
            BluetopiaGattServer_rec_read_rsp(gas->server, rec, 0, uint32_t(len - offset),
                                             reinterpret_cast<const uint8_t*>(gas->name) + offset);
        return true;
    }
    if (handle == gas->appearance_handle) {
        // The appearance goes out low byte first: 0x1234 is sent as 34 12, and offset 2 sends an
        // empty value.
        const uint8_t bytes[2] = {uint8_t(gas->appearance), uint8_t(gas->appearance >> 8)};
        if (offset > 2) BluetopiaGattServer_rec_read_rsp(gas->server, rec, kStatusInvalidOffset, 0, nullptr);
        else BluetopiaGattServer_rec_read_rsp(gas->server, rec, 0, 2 - offset, bytes + offset);
        return true;
    }
    // The handle is not this service's, so the caller answers.
    return false;
}

bool BluetopiaGas_write_request(BluetopiaGas* gas, BluetopiaGattServer_conn* rec, uint32_t handle, uint32_t flags)
{
    // Only writes with bit 0 of flags set are answered here; others return false even for this
    // service's handles. Every write this service answers is refused.
    if (!gas || !(flags & 1u)) return false;
    if (handle != gas->service && handle != gas->name_handle && handle != gas->appearance_handle) return false;
    BluetopiaGattServer_rec_write_rsp(gas->server, rec, kStatusWriteNotPermitted);
    return true;
}

bool BluetopiaGas_is_generic_attribute(const char* uuid)
{
    return BluetopiaUuid_is16(uuid, 0x1801);
}
