// UUIDs as the driver's callers write them (4, 8 or 32 hexadecimal digits,
// hyphens ignored) and as the stack takes them (bytes least significant
// first).  Shared by the GATT modules.
#ifndef QORV_BT_DRIVERS_BLUETOPIA_GATT_UUID_H
#define QORV_BT_DRIVERS_BLUETOPIA_GATT_UUID_H

#include <cstdint>

enum BluetopiaUuid_type_e {
    BLUETOPIA_UUID_16 = 0,
    BLUETOPIA_UUID_128 = 1,
    BLUETOPIA_UUID_32 = 2,
};

struct BluetopiaUuid {
    uint32_t type;     // BluetopiaUuid_type_e
    uint8_t value[16]; // least significant first; 2 or 4 bytes used for the short forms
};

// 0, or 8 when the text is not a UUID.
int BluetopiaUuid_from_text(const char* text, BluetopiaUuid* out);
// Equal as UUIDs: short forms are placed into the Bluetooth Base UUID.
bool BluetopiaUuid_equal(const BluetopiaUuid* a, const BluetopiaUuid* b);
// Texts that both parse and name the same UUID.
bool BluetopiaUuid_text_equal(const char* a, const char* b);
// Whether `text` names the 16-bit UUID `value`.
bool BluetopiaUuid_is16(const char* text, uint16_t value);
// Number of value bytes of a type: 2, 16 or 4.
unsigned BluetopiaUuid_length(const BluetopiaUuid* uuid);

// The text of a stack UUID of `length` bytes (2, 4 or 16, least significant
// first): 4 or 8 upper-case hexadecimal digits, or the 8-4-4-4-12 form.
// False for any other length.
bool BluetopiaUuid_to_text(const uint8_t* bytes, unsigned length, char out[37]);
#endif
