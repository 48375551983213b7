// Driver entry point: the operations table.
#include "bt_drivers/bluetopia/bluetopia.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr QorvBle_caps_t kCaps = {
    {3, 1, 1, 1, 1, 1},
    {3, 1, 1, 1, 20},
    {3, 1},
    {7, 517, 1, 1, 1, 0, 0, 0},
    {512, 512, 1, 1},
    {512, 512, 1, 1, 1},
};

} // namespace

extern "C" QorvBt_t BluetopiaBt_get(void)
{
    QorvBt_t bt;
    std::memset(&bt, 0, sizeof bt);
    bt.caps = kCaps;
    return bt;
}

extern "C" int QorvBt_slot_filled(const QorvBt_t* bt, unsigned slot)
{
    if (!bt || slot >= QORV_BT_SLOT_COUNT) return 0;
    void (*slots[QORV_BT_SLOT_COUNT])(void);
    static_assert(sizeof slots == sizeof(QorvBt_t) - offsetof(QorvBt_t, ble_create), "slot layout");
    std::memcpy(slots, reinterpret_cast<const char*>(bt) + offsetof(QorvBt_t, ble_create), sizeof slots);
    return slots[slot] != nullptr;
}
