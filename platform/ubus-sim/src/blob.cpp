// blob and blobmsg: building messages in a growing buffer and checking and
// parsing what arrives.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libubox/blobmsg.h"

namespace {

// Packs the extended flag, the 7-bit id and the 24-bit length into one word and stores it most
// significant byte first, so the bytes are big-endian on any host; bits of id or len outside their
// fields are dropped by the masks.
void set_word(void* at, bool extended, unsigned id, size_t len) {
  auto* p = static_cast<unsigned char*>(at);
  const uint32_t w = (extended ? BLOB_ATTR_EXTENDED : 0) | ((id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
                     (static_cast<uint32_t>(len) & BLOB_ATTR_LEN_MASK);
  p[0] = static_cast<unsigned char>(w >> 24);
  p[1] = static_cast<unsigned char>(w >> 16);
  p[2] = static_cast<unsigned char>(w >> 8);
  p[3] = static_cast<unsigned char>(w);
}

// Keeps the attribute's flag and id and rewrites only its length.
void set_raw_len(blob_attr* attr, size_t len) { set_word(attr, blob_is_extended(attr), blob_id(attr), len); }

char* base(blob_buf* buf) { return static_cast<char*>(buf->buf); }

// Doubling growth keeps building a large message linear.
bool grow_default(blob_buf* buf, int minlen) {
  // Example: buflen 256 asked for 300 more gives need 556, and size doubles 256, 512, 1024; an
  // empty buffer starts from 256.
  size_t size = buf->buflen > 0 ? static_cast<size_t>(buf->buflen) : 256;
  const size_t need = static_cast<size_t>(buf->buflen) + static_cast<size_t>(minlen);
  while (size < need) size *= 2;
  // Above twice the 24-bit limit a message can no longer be described, so growth stops there.
  if (size > 2u * BLOB_ATTR_LEN_MASK) return false;
  // realloc may move the block, so head is kept as an offset and rebuilt after the move.
  const size_t head_offset = buf->head ? static_cast<size_t>(reinterpret_cast<char*>(buf->head) - base(buf)) : 0;
  void* grown = std::realloc(buf->buf, size);
  if (!grown) return false;
  // Only the new tail is zeroed; the bytes already written are kept by realloc.
  std::memset(static_cast<char*>(grown) + buf->buflen, 0, size - static_cast<size_t>(buf->buflen));
  buf->buf = grown;
  buf->buflen = static_cast<int>(size);
  buf->head = reinterpret_cast<blob_attr*>(base(buf) + head_offset);
  return true;
}

// Room for len more bytes at the end of the open container; its offset, or
// -1 when the message would outgrow the 24-bit length.
long reserve(blob_buf* buf, size_t len) {
  // The open container ends at its offset plus its raw length; appends always add padded sizes, so
  // that end stays 4-aligned.
  const size_t end = static_cast<size_t>(reinterpret_cast<char*>(buf->head) - base(buf)) + blob_raw_len(buf->head);
  if (end + len > BLOB_ATTR_LEN_MASK) return -1;
  if (end + len > static_cast<size_t>(buf->buflen)) {
    // grow is asked only for the shortfall, and grow_default rounds it up by doubling.
    if (!buf->grow || !buf->grow(buf, static_cast<int>(end + len - static_cast<size_t>(buf->buflen)))) return -1;
  }
  return static_cast<long>(end);
}

// A new attribute of payload length len (zeroed) at the end of the open
// container, which grows by its padded size.
blob_attr* add_attr(blob_buf* buf, bool extended, int id, size_t len) {
  // Example: a 5-byte payload gives a word of length 9, but the container grows by the padded 12.
  const size_t padded = BLOB_PAD(sizeof(blob_attr) + len);
  const long at = reserve(buf, padded);
  if (at < 0) return nullptr;
  auto* attr = reinterpret_cast<blob_attr*>(base(buf) + at);
  // Zeroing supplies the padding bytes, and in add_named the NUL after the name.
  std::memset(attr, 0, padded);
  set_word(attr, extended, static_cast<unsigned>(id), sizeof(blob_attr) + len);
  // Only the innermost open container is lengthened here; its enclosing containers are brought up
  // to date by blob_nest_end.
  set_raw_len(buf->head, blob_raw_len(buf->head) + padded);
  return attr;
}

blob_attr* add_named(blob_buf* buf, int type, const char* name, size_t payload_len) {
  if (!name) name = "";
  const size_t namelen = std::strlen(name);
  // The name length must fit the 16-bit field of the name header.
  if (namelen > 0xFFFF) return nullptr;
  // Example: the name "id" needs 2 + 2 + 1 = 5 bytes, padded to 8, so the payload starts 8 bytes
  // into data.
  const size_t hdr = blobmsg_hdrlen(static_cast<unsigned>(namelen));
  blob_attr* attr = add_attr(buf, true, type, hdr + payload_len);
  if (!attr) return nullptr;
  auto* p = reinterpret_cast<unsigned char*>(attr->data);
  p[0] = static_cast<unsigned char>(namelen >> 8);
  p[1] = static_cast<unsigned char>(namelen);
  std::memcpy(p + 2, name, namelen);
  return attr;
}

// Strings must end in a NUL; integers and doubles must have exactly their size (INT8 also serves
// BOOL); ids outside the enum are rejected.
bool check_payload(int type, const char* data, size_t len) {
  switch (type) {
    case BLOBMSG_TYPE_UNSPEC:
    case BLOBMSG_TYPE_ARRAY:
    case BLOBMSG_TYPE_TABLE:
      return true;
    case BLOBMSG_TYPE_STRING:
      return len >= 1 && data[len - 1] == '\0';
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_DOUBLE:
      return len == 8;
    case BLOBMSG_TYPE_INT32:
      return len == 4;
    case BLOBMSG_TYPE_INT16:
      return len == 2;
    case BLOBMSG_TYPE_INT8:
      return len == 1;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

int blob_buf_init(struct blob_buf* buf, int id) {
  // A caller's grow and a buffer of at least one word are reused; otherwise a 256-byte buffer is
  // made.
  if (!buf->grow) buf->grow = grow_default;
  buf->head = reinterpret_cast<blob_attr*>(buf->buf);
  if (!buf->buf || buf->buflen < static_cast<int>(sizeof(blob_attr))) {
    // head is cleared before growing so grow_default takes the head offset as 0.
    buf->head = nullptr;
    if (!buf->grow(buf, 256)) return -1;
    buf->head = reinterpret_cast<blob_attr*>(buf->buf);
  }
  // The new container holds only its own word, so its length is 4.
  set_word(buf->head, false, static_cast<unsigned>(id), sizeof(blob_attr));
  return 0;
}

void blob_buf_free(struct blob_buf* buf) {
  // grow is left in place, so a later blob_buf_init grows through the same function.
  std::free(buf->buf);
  buf->buf = nullptr;
  buf->head = nullptr;
  buf->buflen = 0;
}

struct blob_attr* blob_put(struct blob_buf* buf, int id, const void* ptr, unsigned int len) {
  if (!buf->head) return nullptr;
  blob_attr* attr = add_attr(buf, false, id, len);
  // With len 0 nothing is copied, so ptr may then be NULL.
  if (attr && len) std::memcpy(attr->data, ptr, len);
  return attr;
}

int blob_put_raw(struct blob_buf* buf, const void* ptr, unsigned int len) {
  if (!buf->head) return -1;
  // The bytes get no word of their own; they must already be complete attributes for the container
  // to stay readable.
  const size_t padded = BLOB_PAD(len);
  const long at = reserve(buf, padded);
  if (at < 0) return -1;
  std::memset(base(buf) + at, 0, padded);
  if (len) std::memcpy(base(buf) + at, ptr, len);
  set_raw_len(buf->head, blob_raw_len(buf->head) + padded);
  return 0;
}

// The cookie is the offset of the enclosing container plus one, so that it
// is never NULL and survives the buffer moving.
static void* nest_cookie(blob_buf* buf, blob_attr* parent, blob_attr* nested) {
  // The top container sits at offset 0, so the plus one keeps its cookie from being NULL: its
  // cookie is the value 1.
  const uintptr_t parent_offset = static_cast<uintptr_t>(reinterpret_cast<char*>(parent) - base(buf));
  buf->head = nested;
  return reinterpret_cast<void*>(parent_offset + 1);
}

void* blob_nest_start(struct blob_buf* buf, int id) {
  if (!buf->head) return nullptr;
  // The parent's offset is taken before add_attr, which may move the buffer.
  const size_t parent_offset = static_cast<size_t>(reinterpret_cast<char*>(buf->head) - base(buf));
  blob_attr* nested = add_attr(buf, false, id, 0);
  if (!nested) return nullptr;
  return nest_cookie(buf, reinterpret_cast<blob_attr*>(base(buf) + parent_offset), nested);
}

void blob_nest_end(struct blob_buf* buf, void* cookie) {
  if (!cookie || !buf->head) return;
  const uintptr_t parent_offset = reinterpret_cast<uintptr_t>(cookie) - 1;
  // buf->head must be the container opened with this cookie, so nests are closed in reverse order
  // of opening.
  blob_attr* nested = buf->head;
  auto* parent = reinterpret_cast<blob_attr*>(base(buf) + parent_offset);
  // The nested container is the parent's last member, so the parent now reaches to its padded end.
  // Example: parent at 0 and a nested container at 8 of raw length 20 give the parent length 28.
  const size_t end = static_cast<size_t>(reinterpret_cast<char*>(nested) - base(buf)) + blob_pad_len(nested);
  set_raw_len(parent, end - parent_offset);
  buf->head = parent;
}

bool blobmsg_check_attr(const struct blob_attr* attr, bool name) {
  if (!attr) return false;
  const size_t raw = blob_raw_len(attr);
  if (raw < sizeof(blob_attr)) return false;
  const int type = static_cast<int>(blob_id(attr));
  if (!blob_is_extended(attr)) {
    if (name) return false;
    return check_payload(type, attr->data, raw - sizeof(blob_attr));
  }
  // An extended attribute needs at least the 2-byte name length.
  if (raw < sizeof(blob_attr) + sizeof(blobmsg_hdr)) return false;
  const size_t namelen = blobmsg_namelen(attr);
  const size_t hdr = blobmsg_hdrlen(static_cast<unsigned>(namelen));
  // The padded header fits, so the terminator byte read next lies inside the attribute.
  if (hdr > raw - sizeof(blob_attr)) return false;
  if (attr->data[sizeof(blobmsg_hdr) + namelen] != '\0') return false;
  if (name && namelen == 0) return false;
  return check_payload(type, attr->data + hdr, raw - sizeof(blob_attr) - hdr);
}

int blobmsg_parse(const struct blobmsg_policy* policy, int policy_len, struct blob_attr** tb, void* data,
                  unsigned int len) {
  if (policy_len < 0) return -1;
  // Every slot is cleared first, so slots stay NULL even when -1 is returned.
  for (int i = 0; i < policy_len; ++i) tb[i] = nullptr;
  if (len == 0) return 0;
  if (!data) return -1;
  auto* pos = static_cast<char*>(data);
  size_t left = len;
  while (left > 0) {
    if (left < sizeof(blob_attr)) return -1;
    auto* attr = reinterpret_cast<blob_attr*>(pos);
    const size_t raw = blob_raw_len(attr);
    if (raw < sizeof(blob_attr) || raw > left) return -1;
    if (!blobmsg_check_attr(attr, true)) return -1;
    const char* attr_name = blobmsg_name(attr);
    for (int i = 0; i < policy_len; ++i) {
      // A filled slot skips later attributes of the same name, keeping the first match; one
      // attribute may fill several slots that share its name.
      if (tb[i] || !policy[i].name || std::strcmp(policy[i].name, attr_name) != 0) continue;
      if (policy[i].type != BLOBMSG_TYPE_UNSPEC && static_cast<int>(policy[i].type) != blobmsg_type(attr)) continue;
      tb[i] = attr;
    }
    // The last attribute's padding may run past len; the step is cut to what is left so the loop
    // ends.
    const size_t step = blob_pad_len(attr) < left ? blob_pad_len(attr) : left;
    pos += step;
    left -= step;
  }
  return 0;
}

int blobmsg_add_field(struct blob_buf* buf, int type, const char* name, const void* data, unsigned int len) {
  if (!buf->head || type < 0 || type > BLOBMSG_TYPE_LAST) return -1;
  blob_attr* attr = add_named(buf, type, name, len);
  if (!attr) return -1;
  // blobmsg_data skips the name header, placing the payload after it.
  if (len) std::memcpy(blobmsg_data(attr), data, len);
  return 0;
}

void* blobmsg_open_nested(struct blob_buf* buf, const char* name, bool array) {
  if (!buf->head) return nullptr;
  blob_attr* parent = buf->head;
  // The parent's offset is saved because add_named may move the buffer.
  const size_t parent_offset = static_cast<size_t>(reinterpret_cast<char*>(parent) - base(buf));
  blob_attr* nested = add_named(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0);
  if (!nested) return nullptr;
  return nest_cookie(buf, reinterpret_cast<blob_attr*>(base(buf) + parent_offset), nested);
}

}  // extern "C"
