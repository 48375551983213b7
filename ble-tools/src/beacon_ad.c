/*
 * Updates a beacon's advertised state from the length-type-value elements of one advertisement,
 * keeping earlier values for anything this advertisement leaves out.
 */
#include "beacon_ad.h"

#include <string.h>

/* 30+16+6+4+3+1+1+1 is 62, so the struct has no padding bytes for a whole-struct memcmp to
   compare. */
_Static_assert(sizeof(struct advertised) == 62, "the advertised state is 62 bytes");

bool beacon_parse_ad(const uint8_t *data, size_t len, struct advertised *st)
{
    size_t off = 0;
    /* A zero length byte ends the walk just as the end of the data does. */
    while (off < len && data[off] != 0) {
        size_t elen = data[off];
        /* The length byte counts the type byte too, so the element spans 1 + elen bytes from off. */
        if (off + 1 + elen > len)
            return false;
        uint8_t type = data[off + 1];
        const uint8_t *v = data + off + 2;
        size_t vlen = elen - 1;
        switch (type) {
        case 0x08:
        case 0x09:
            memset(st->model, 0, sizeof st->model);
            /* Cleared first and at most 29 bytes copied, so model always ends in a NUL. */
            memcpy(st->model, v, vlen < MODEL_LEN - 1 ? vlen : MODEL_LEN - 1);
            break;
        case 0x06:
        case 0x07:
            if (vlen >= 16)
                for (int i = 0; i < 16; ++i)
                    st->uuid[i] = v[15 - i];
            break;
        case 0x16:
            if (vlen < 2)
                break;
            if (v[0] == 0x21 && v[1] == 0x20 && vlen >= 3) {
                st->state_byte = v[2];
            } else if (v[0] == 0x2A && v[1] == 0x25) {
                /* A shorter value overwrites only the leading bytes; the rest keep their earlier
                   values. */
                memcpy(st->mac, v + 2, vlen - 2 < 6 ? vlen - 2 : 6);
                st->flags |= FLAG_MAC_SEEN;
            } else if (v[0] == 0x2B && v[1] == 0x20) {
                memcpy(st->firmware, v + 2, vlen - 2 < 3 ? vlen - 2 : 3);
            } else if (v[0] == 0x18 && v[1] == 0x20) {
                memcpy(st->ipv4, v + 2, vlen - 2 < 4 ? vlen - 2 : 4);
            }
            break;
        default:
            break;
        }
        off += 1 + elen;
    }
    return true;
}
