// The STUN messages of zemlink-client's NAT traversal (RFC 5389 layout):
// plain and authenticated Binding Requests, the peer's 44-byte response,
// and the reading of XOR-MAPPED-ADDRESS.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingSuccess = 0x0101;
constexpr uint16_t kStunUsername = 0x0006;
constexpr uint16_t kStunMessageIntegrity = 0x0008;
constexpr uint16_t kStunRealm = 0x0014;
constexpr uint16_t kStunData = 0x0013;
constexpr uint16_t kStunXorMappedAddress = 0x0020;
constexpr uint16_t kStunFingerprint = 0x8028;
constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr size_t kStunHeader = 20;
constexpr size_t kStunResponseSize = 44;

// Appends one attribute (padded to 4) at out[offset]; its full size, or -1
// when it does not fit in capacity.
int stun_put_attribute(uint8_t *out, size_t offset, size_t capacity, uint16_t type, const void *value, size_t len);

// 12 bytes from /dev/urandom (rand() when it cannot be read).
void stun_transaction_id(uint8_t id[12]);

// A Binding Request without attributes (20 bytes).
void build_stun_binding_request(uint8_t out[kStunHeader]);

// USERNAME, REALM, DATA (when given), MESSAGE-INTEGRITY, FINGERPRINT. The
// message size, or -1 when it does not fit in capacity.
int build_authenticated_stun_request(const char *username, const char *realm, const char *key, const char *data,
                                     uint8_t *out, size_t capacity);

// The Binding Success Response a peer gets: header and MESSAGE-INTEGRITY.
int build_authenticated_stun_response(const uint8_t transaction_id[12], const char *key,
                                      uint8_t out[kStunResponseSize]);

bool is_stun_binding_request(const uint8_t *msg, size_t len);
bool is_stun_binding_success(const uint8_t *msg, size_t len);

// IPv4 XOR-MAPPED-ADDRESS of a success response; 0 or -1.
int parse_xor_mapped_address(const uint8_t *msg, size_t len, char *addr, size_t addr_size, int *port);

// Which of MESSAGE-INTEGRITY and DATA a request carries.
void stun_scan_attributes(const uint8_t *msg, size_t len, bool *integrity, bool *data);

// True when the message's MESSAGE-INTEGRITY is the HMAC-SHA1, keyed with
// key, of everything before it (header length counting up to its end).
bool stun_integrity_valid(const uint8_t *msg, size_t len, const char *key);

// "stun:host[:port][?...]"; port 3478 when none. 0 or -1.
int parse_stun_url(const char *url, char *host, size_t host_size, int *port);

// "%s:%d", or "[%s]:%d" for an IPv6 host.
void format_host_port(const char *host, int port, char *out, size_t size);
