/* Calls into the device layer made from C, as the driver makes them: C lets
 * an enum parameter carry any number of its type, which the device layer
 * must take apart without C++ ever reading it as its enum. */
#include "bt_drivers/bluetopia/bluetopia.h"

void CallStatusCallback(QorvBle_status_cb callback, QorvBle_s* ble, unsigned raw) {
    callback(ble, (QorvBle_status_e)raw);
}
