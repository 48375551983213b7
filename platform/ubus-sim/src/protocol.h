// The wire protocol between the bus daemon and its clients, shared by both
// sides. Every frame is a 12-byte header (type, three zero bytes, sequence
// and payload length, both 32-bit big-endian) and a payload that is one blob
// container (id 0) of named blobmsg fields.
//
// Client to daemon: lookup {name}, add {name, methods[]}, remove {id},
// invoke {id, method, data{}}, list {path?}, event {type, data{}},
// listen {pattern}; each answered by a status {status, id?} of the same
// sequence (list and invoke first send data frames).
// Daemon to the owner of an object: invoke {id, method, data{}} under the
// daemon's own sequence, answered by data {data{}} frames and one status.
// Daemon to listeners: event {type, data{}} with sequence 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libubox/blobmsg.h"

namespace ubus_sim {

enum msg_type : uint8_t {
  msg_status = 1,
  msg_data = 2,
  msg_lookup = 3,
  msg_add = 4,
  msg_remove = 5,
  msg_invoke = 6,
  msg_list = 7,
  msg_event = 8,
  msg_listen = 9,
};

constexpr size_t header_size = 12;
constexpr uint32_t max_payload = BLOB_ATTR_LEN_MASK;

inline void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline uint32_t get_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct frame {
  uint8_t type = 0;
  uint32_t seq = 0;
  std::vector<unsigned char> payload;  // one blob container
  blob_attr* container() { return reinterpret_cast<blob_attr*>(payload.data()); }
};

// Takes one complete frame off the front of buffer. 1: taken; 0: incomplete;
// -1: the stream is not this protocol (bad length or container).
inline int take_frame(std::string& buffer, frame& out) {
  if (buffer.size() < header_size) return 0;
  const auto* head = reinterpret_cast<const unsigned char*>(buffer.data());
  const uint32_t len = get_be32(head + 8);
  if (len < 4 || len > max_payload || (len & 3) != 0) return -1;
  if (buffer.size() < header_size + len) return 0;
  out.type = head[0];
  out.seq = get_be32(head + 4);
  out.payload.assign(head + header_size, head + header_size + len);
  buffer.erase(0, header_size + len);
  if (blob_raw_len(out.container()) != len) return -1;
  return 1;
}

// The named fields of a container, first of each name. False when a field
// is unnamed or malformed.
inline bool read_fields(blob_attr* container, std::map<std::string, blob_attr*>& fields) {
  auto* pos = static_cast<unsigned char*>(blob_data(container));
  size_t left = blob_len(container);
  while (left > 0) {
    if (left < 4) return false;
    auto* attr = reinterpret_cast<blob_attr*>(pos);
    const size_t raw = blob_raw_len(attr);
    if (raw < 4 || blob_pad_len(attr) > left) return false;
    if (!blobmsg_check_attr(attr, true)) return false;
    fields.emplace(blobmsg_name(attr), attr);
    pos += blob_pad_len(attr);
    left -= blob_pad_len(attr);
  }
  return true;
}

inline bool field_u32(const std::map<std::string, blob_attr*>& fields, const char* name, uint32_t& out) {
  auto it = fields.find(name);
  if (it == fields.end() || blobmsg_type(it->second) != BLOBMSG_TYPE_INT32) return false;
  out = get_be32(static_cast<const unsigned char*>(blobmsg_data(it->second)));
  return true;
}

inline bool field_string(const std::map<std::string, blob_attr*>& fields, const char* name, std::string& out) {
  auto it = fields.find(name);
  if (it == fields.end() || blobmsg_type(it->second) != BLOBMSG_TYPE_STRING) return false;
  out = static_cast<const char*>(blobmsg_data(it->second));
  return true;
}

// A field's payload (a nested table) as a fresh container of its members.
inline std::vector<unsigned char> field_container(const std::map<std::string, blob_attr*>& fields,
                                                  const char* name) {
  std::vector<unsigned char> out(4);
  auto it = fields.find(name);
  if (it != fields.end() && blobmsg_type(it->second) == BLOBMSG_TYPE_TABLE) {
    const auto* data = static_cast<const unsigned char*>(blobmsg_data(it->second));
    const size_t len = BLOB_PAD(blobmsg_data_len(it->second));
    out.insert(out.end(), data, data + blobmsg_data_len(it->second));
    out.resize(4 + len, 0);
  }
  put_be32(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// Builds the payload of one frame.
class writer {
 public:
  writer() {
    std::memset(&buf_, 0, sizeof buf_);
    blob_buf_init(&buf_, 0);
  }
  ~writer() { blob_buf_free(&buf_); }
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  writer& u32(const char* name, uint32_t v) {
    unsigned char be[4];
    put_be32(be, v);
    ok_ &= blobmsg_add_field(&buf_, BLOBMSG_TYPE_INT32, name, be, 4) == 0;
    return *this;
  }
  writer& string(const char* name, const std::string& v) {
    ok_ &= blobmsg_add_field(&buf_, BLOBMSG_TYPE_STRING, name, v.c_str(), static_cast<unsigned>(v.size() + 1)) == 0;
    return *this;
  }
  // The members of container (NULL: none) as the table name.
  writer& table(const char* name, const blob_attr* container) {
    void* cookie = blobmsg_open_nested(&buf_, name, false);
    if (!cookie) {
      ok_ = false;
      return *this;
    }
    if (container && blob_len(container) > 0)
      ok_ &= blob_put_raw(&buf_, blob_data(container), static_cast<unsigned>(blob_len(container))) == 0;
    blob_nest_end(&buf_, cookie);
    return *this;
  }
  writer& strings(const char* name, const std::vector<std::string>& values) {
    void* cookie = blobmsg_open_nested(&buf_, name, true);
    if (!cookie) {
      ok_ = false;
      return *this;
    }
    for (const auto& v : values)
      ok_ &= blobmsg_add_field(&buf_, BLOBMSG_TYPE_STRING, "", v.c_str(), static_cast<unsigned>(v.size() + 1)) == 0;
    blob_nest_end(&buf_, cookie);
    return *this;
  }

  bool ok() const { return ok_; }
  // The whole frame: header and payload.
  std::string frame_bytes(uint8_t type, uint32_t seq) const {
    const size_t len = blob_raw_len(buf_.head);
    std::string out(header_size + len, '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    p[0] = type;
    put_be32(p + 4, seq);
    put_be32(p + 8, static_cast<uint32_t>(len));
    std::memcpy(p + header_size, buf_.head, len);
    return out;
  }

 private:
  blob_buf buf_;
  bool ok_ = true;
};

}  // namespace ubus_sim
