/*
 * Builds and reads the STUN messages used in NAT traversal, with all fields in big-endian order.
 * The put and get helpers write and read 16- and 32-bit fields. put_header lays out the 20-byte
 * header with the magic cookie and transaction ID. stun_put_attribute appends padded attributes
 * after the header. Authenticated messages are finished by rewriting the header length before each
 * checksum step. The readers walk attributes from offset 20 in 4-byte-aligned steps.
 */
#include "stun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>
#include <zlib.h>

namespace {

// Writes big-endian: 0x1234 becomes bytes 0x12, 0x34.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t *p)
{
    return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2);
}

// The length field counts only the attribute bytes after the 20-byte header, never the header
// itself.
void put_header(uint8_t *out, uint16_t type, uint16_t length, const uint8_t id[12])
{
    put16(out, type);
    put16(out + 2, length);
    put32(out + 4, kStunMagicCookie);
    memcpy(out + 8, id, 12);
}

// A null key is treated as an empty key. The key length comes from strlen, so the key ends at its
// first NUL. SHA-1 always yields 20 digest bytes.
void hmac_sha1(const char *key, const uint8_t *data, size_t len, uint8_t digest[20])
{
    unsigned int out_len = 20;
    static const char empty[] = "";
    const char *k = key ? key : empty;
    HMAC(EVP_sha1(), k, static_cast<int>(strlen(k)), data, len, digest, &out_len);
}

// Only the type and magic cookie are checked; the header's length field is not compared with len.
bool has_type(const uint8_t *msg, size_t len, uint16_t type)
{
    return len >= kStunHeader && get16(msg) == type && get32(msg + 4) == kStunMagicCookie;
}

} // namespace

// The length field holds the unpadded length, and the padding bytes are zeroed. For example, len 5
// gives padding 3 and returns 12, and len 8 gives padding 0 and also returns 12. A value over
// 65535 bytes cannot be described by the 16-bit length, so it is rejected.
int stun_put_attribute(uint8_t *out, size_t offset, size_t capacity, uint16_t type, const void *value, size_t len)
{
    size_t padding = (4 - len % 4) % 4;
    if (len > 0xffff || offset + 4 + len + padding > capacity)
        return -1;
    put16(out + offset, type);
    put16(out + offset + 2, static_cast<uint16_t>(len));
    if (len)
        memcpy(out + offset + 4, value, len);
    memset(out + offset + 4 + len, 0, padding);
    return static_cast<int>(4 + len + padding);
}

// Falls back to rand() both when the file cannot be opened and when it yields fewer than 12 bytes.
void stun_transaction_id(uint8_t id[12])
{
    FILE *f = fopen("/dev/urandom", "rb");
    if (f) {
        size_t got = fread(id, 1, 12, f);
        fclose(f);
        if (got == 12)
            return;
    }
    for (int i = 0; i < 12; ++i)
        id[i] = static_cast<uint8_t>(rand());
}

void build_stun_binding_request(uint8_t out[kStunHeader])
{
    uint8_t id[12];
    stun_transaction_id(id);
    put_header(out, kStunBindingRequest, 0, id);
}

int build_authenticated_stun_request(const char *username, const char *realm, const char *key, const char *data,
                                     uint8_t *out, size_t capacity)
{
    // Attributes are written from offset 20, so a buffer smaller than the header fails before
    // anything is written.
    if (capacity < kStunHeader)
        return -1;
    // An empty or null username becomes "-", and an empty or null realm becomes the built-in
    // default.
    const char *user = username && username[0] ? username : "-";
    const char *rlm = realm && realm[0] ? realm : "peer-stun-zemlink";
    size_t n = 0;
    int step = stun_put_attribute(out, kStunHeader, capacity, kStunUsername, user, strlen(user));
    if (step < 0)
        return -1;
    n += static_cast<size_t>(step);
    step = stun_put_attribute(out, kStunHeader + n, capacity, kStunRealm, rlm, strlen(rlm));
    if (step < 0)
        return -1;
    n += static_cast<size_t>(step);
    if (data) {
        step = stun_put_attribute(out, kStunHeader + n, capacity, kStunData, data, strlen(data));
        if (step < 0)
            return -1;
        n += static_cast<size_t>(step);
    }
    // Reserves 32 bytes: 24 for MESSAGE-INTEGRITY (4 + 20) and 8 for FINGERPRINT (4 + 4). Because
    // this check passes here, the two later stun_put_attribute calls, whose results are not
    // checked, always fit.
    if (kStunHeader + n + 32 > capacity || n + 32 > 0xffff)
        return -1;
    uint8_t id[12];
    stun_transaction_id(id);
    // The length is set as if MESSAGE-INTEGRITY were already present, since the HMAC must cover a
    // header that counts it. The HMAC itself covers only the header and the attributes before it.
    put_header(out, kStunBindingRequest, static_cast<uint16_t>(n + 24), id);
    uint8_t digest[20];
    hmac_sha1(key, out, kStunHeader + n, digest);
    stun_put_attribute(out, kStunHeader + n, capacity, kStunMessageIntegrity, digest, 20);
    // The length grows by 8 for FINGERPRINT before the CRC, which runs over everything up to the
    // end of MESSAGE-INTEGRITY.
    put16(out + 2, static_cast<uint16_t>(n + 32));
    // The CRC-32 is XORed with a fixed constant, as the FINGERPRINT attribute requires.
    uint32_t crc = static_cast<uint32_t>(crc32(0L, out, static_cast<uInt>(kStunHeader + n + 24))) ^ 0x5354554Eu;
    uint8_t fp[4];
    put32(fp, crc);
    stun_put_attribute(out, kStunHeader + n + 24, capacity, kStunFingerprint, fp, 4);
    // Worked example with the default username and realm and no data: "-" takes 8 bytes and the
    // 17-character realm takes 4 + 17 + 3 = 24, so n = 32 and the message is 20 + 32 + 32 = 84
    // bytes.
    return static_cast<int>(kStunHeader + n + 32);
}

int build_authenticated_stun_response(const uint8_t transaction_id[12], const char *key,
                                      uint8_t out[kStunResponseSize])
{
    // The length 24 is set before the HMAC so the digest covers the final header; 20 + 24 gives
    // the 44 bytes of kStunResponseSize.
    put_header(out, kStunBindingSuccess, 24, transaction_id);
    uint8_t digest[20];
    hmac_sha1(key, out, kStunHeader, digest);
    stun_put_attribute(out, kStunHeader, kStunResponseSize, kStunMessageIntegrity, digest, 20);
    return static_cast<int>(kStunResponseSize);
}

bool is_stun_binding_request(const uint8_t *msg, size_t len)
{
    return has_type(msg, len, kStunBindingRequest);
}

bool is_stun_binding_success(const uint8_t *msg, size_t len)
{
    return has_type(msg, len, kStunBindingSuccess);
}

// Walks the attributes until a truncated one appears. Only an IPv4 entry (family byte 1, at least
// 8 value bytes) is accepted. Its port is XORed with the top 16 bits of the magic cookie and its
// address with the whole cookie. A response carrying only an IPv6 mapping returns -1.
int parse_xor_mapped_address(const uint8_t *msg, size_t len, char *addr, size_t addr_size, int *port)
{
    if (!is_stun_binding_success(msg, len))
        return -1;
    size_t offset = kStunHeader;
    while (offset + 4 <= len) {
        uint16_t type = get16(msg + offset);
        size_t alen = get16(msg + offset + 2);
        if (offset + 4 + alen > len)
            break;
        const uint8_t *v = msg + offset + 4;
        if (type == kStunXorMappedAddress && alen > 7 && v[1] == 0x01) {
            *port = get16(v + 2) ^ 0x2112;
            uint32_t ip = get32(v + 4) ^ kStunMagicCookie;
            snprintf(addr, addr_size, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
            return 0;
        }
        offset += 4 + alen + (4 - alen % 4) % 4;
    }
    return -1;
}

// Only the type and length of each attribute are read. The walk stops as soon as both flags are
// set, and (alen+3)&~3 rounds up to the same 4-byte padding as elsewhere.
void stun_scan_attributes(const uint8_t *msg, size_t len, bool *integrity, bool *data)
{
    *integrity = *data = false;
    size_t offset = kStunHeader;
    while (offset + 4 <= len && !(*integrity && *data)) {
        uint16_t type = get16(msg + offset);
        size_t alen = get16(msg + offset + 2);
        if (type == kStunMessageIntegrity)
            *integrity = true;
        else if (type == kStunData)
            *data = true;
        offset += 4 + ((alen + 3) & ~static_cast<size_t>(3));
    }
}

// Only the first MESSAGE-INTEGRITY found is checked. The prefix is copied so the header length can
// be rewritten without touching msg, and prefixes over 2048 bytes are rejected. Example: with
// USERNAME (8 bytes) and REALM (24 bytes) before it, offset is 52 and the length is rewritten to
// 52 - 20 + 24 = 56.
bool stun_integrity_valid(const uint8_t *msg, size_t len, const char *key)
{
    if (len < kStunHeader)
        return false;
    size_t offset = kStunHeader;
    while (offset + 4 <= len) {
        uint16_t type = get16(msg + offset);
        size_t alen = get16(msg + offset + 2);
        if (offset + 4 + alen > len)
            return false;
        if (type == kStunMessageIntegrity) {
            if (alen != 20)
                return false;
            // The header's length as it stood when the HMAC was made: up to
            // the end of MESSAGE-INTEGRITY.
            uint8_t copy[2048];
            if (offset > sizeof copy)
                return false;
            memcpy(copy, msg, offset);
            put16(copy + 2, static_cast<uint16_t>(offset - kStunHeader + 24));
            uint8_t digest[20];
            hmac_sha1(key, copy, offset, digest);
            // CRYPTO_memcmp compares in constant time.
            return CRYPTO_memcmp(digest, msg + offset + 4, 20) == 0;
        }
        offset += 4 + alen + (4 - alen % 4) % 4;
    }
    return false;
}

// Example: "stun:h:5000?x" gives host "h" and port 5000. "stun:h" gives port 3478. "stun:h:" and
// "stun:h:0" return -1. The scheme prefix is matched case-insensitively.
int parse_stun_url(const char *url, char *host, size_t host_size, int *port)
{
    if (!url || strncasecmp(url, "stun:", 5) != 0)
        return -1;
    const char *rest = url + 5;
    size_t len = strcspn(rest, "?");
    char text[512];
    if (len == 0 || len >= sizeof text)
        return -1;
    memcpy(text, rest, len);
    text[len] = '\0';
    // The last colon is the one taken as the port separator.
    char *colon = strrchr(text, ':');
    int p = 3478;
    if (colon) {
        *colon = '\0';
        char *end = nullptr;
        long v = strtol(colon + 1, &end, 10);
        if (end == colon + 1 || *end || v < 1 || v > 65535)
            return -1;
        p = static_cast<int>(v);
    }
    if (!text[0] || strlen(text) >= host_size)
        return -1;
    strcpy(host, text);
    *port = p;
    return 0;
}

// Any colon in host is taken to mean IPv6, so the host gets brackets.
void format_host_port(const char *host, int port, char *out, size_t size)
{
    if (strchr(host, ':'))
        snprintf(out, size, "[%s]:%d", host, port);
    else
        snprintf(out, size, "%s:%d", host, port);
}
