// UUID texts and records of the GATT modules.
#include "bt_drivers/bluetopia/bluetopia_gatt_uuid.h"

#include <cstring>

namespace {

// Bluetooth Base UUID 00000000-0000-1000-8000-00805F9B34FB, least significant first.
constexpr uint8_t kBase[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                               0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Returns -1 for any character that is not a hexadecimal digit, which makes the parse fail.
int Nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A 128-bit value is used as is. A short value is placed into the Base UUID, so 180D and
// 0000180D-0000-1000-8000-00805F9B34FB compare equal.
void Expand(const BluetopiaUuid* u, uint8_t out[16])
{
    if (u->type == BLUETOPIA_UUID_128) {
        std::memcpy(out, u->value, 16);
        return;
    }
    std::memcpy(out, kBase, 16);
    // The short value fills the leading 32 bits (bytes 12..15 least significant first).
    out[12] = u->value[0];
    // For a 16-bit UUID bytes 14 and 15 keep the base's zeros. For example, value {0x0D, 0x18}
    // gives out[12]=0x0D and out[13]=0x18.
    out[13] = u->value[1];
    if (u->type == BLUETOPIA_UUID_32) {
        out[14] = u->value[2];
        out[15] = u->value[3];
    }
}

} // namespace

// Hyphens are skipped wherever they appear. Any other non-hex character, or a 33rd digit, returns
// 8. For "180D", i=0 writes value[1]=0x18 and i=1 writes value[0]=0x0D.
int BluetopiaUuid_from_text(const char* text, BluetopiaUuid* out)
{
    if (!text || !out) return 8;
    uint8_t digits[32];
    size_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '-') continue;
        int v = Nibble(*p);
        if (v < 0 || n == 32) return 8;
        digits[n++] = uint8_t(v);
    }
    if (n != 4 && n != 8 && n != 32) return 8;
    // Clearing first leaves the unused value bytes of the short forms zero.
    std::memset(out, 0, sizeof *out);
    out->type = n == 4 ? BLUETOPIA_UUID_16 : n == 8 ? BLUETOPIA_UUID_32 : BLUETOPIA_UUID_128;
    size_t bytes = n / 2;
    for (size_t i = 0; i < bytes; ++i) out->value[bytes - 1 - i] = uint8_t(digits[2 * i] << 4 | digits[2 * i + 1]);
    return 0;
}

bool BluetopiaUuid_equal(const BluetopiaUuid* a, const BluetopiaUuid* b)
{
    uint8_t x[16], y[16];
    Expand(a, x);
    Expand(b, y);
    return std::memcmp(x, y, 16) == 0;
}

bool BluetopiaUuid_text_equal(const char* a, const char* b)
{
    BluetopiaUuid x, y;
    // A text that does not parse never equals anything, not even an identical text.
    return BluetopiaUuid_from_text(a, &x) == 0 && BluetopiaUuid_from_text(b, &y) == 0 && BluetopiaUuid_equal(&x, &y);
}

bool BluetopiaUuid_is16(const char* text, uint16_t value)
{
    BluetopiaUuid x, y{};
    if (BluetopiaUuid_from_text(text, &x) != 0) return false;
    y.type = BLUETOPIA_UUID_16;
    y.value[0] = uint8_t(value);
    y.value[1] = uint8_t(value >> 8);
    return BluetopiaUuid_equal(&x, &y);
}

unsigned BluetopiaUuid_length(const BluetopiaUuid* uuid)
{
    return uuid->type == BLUETOPIA_UUID_16 ? 2 : uuid->type == BLUETOPIA_UUID_32 ? 4 : 16;
}

bool BluetopiaUuid_to_text(const uint8_t* b, unsigned length, char out[37])
{
    static const char kHex[] = "0123456789ABCDEF";
    if (length != 2 && length != 4 && length != 16) return false;
    char* p = out;
    for (unsigned i = 0; i < length; ++i) {
        unsigned k = length - 1 - i; // most significant first
        // Hyphens go before output bytes 4, 6, 8 and 10, giving 8-4-4-4-12. The result is 32
        // digits, 4 hyphens and a NUL, which is the 37 characters `out` must hold.
        if (length == 16 && (i == 4 || i == 6 || i == 8 || i == 10)) *p++ = '-';
        *p++ = kHex[b[k] >> 4];
        *p++ = kHex[b[k] & 0xF];
    }
    *p = 0;
    return true;
}
