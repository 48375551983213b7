/* Named, typed attributes on top of blob: an extended attribute carries a
 * name header (16-bit big-endian length, the name, a NUL, padded to 4 bytes)
 * before its payload. */
#ifndef LIBUBOX_BLOBMSG_H
#define LIBUBOX_BLOBMSG_H

#include "libubox/blob.h"

#ifdef __cplusplus
extern "C" {
#endif

enum blobmsg_type {
  BLOBMSG_TYPE_UNSPEC,
  BLOBMSG_TYPE_ARRAY,
  BLOBMSG_TYPE_TABLE,
  BLOBMSG_TYPE_STRING,
  BLOBMSG_TYPE_INT64,
  BLOBMSG_TYPE_INT32,
  BLOBMSG_TYPE_INT16,
  BLOBMSG_TYPE_INT8,
  BLOBMSG_TYPE_DOUBLE,
  __BLOBMSG_TYPE_LAST,
  BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
  BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
};

struct blobmsg_hdr {
  uint16_t namelen; /* big-endian */
  uint8_t name[];
};

struct blobmsg_policy {
  const char *name;
  enum blobmsg_type type;
};

static inline size_t blobmsg_hdrlen(unsigned int namelen) {
  return BLOB_PAD(sizeof(struct blobmsg_hdr) + namelen + 1);
}

static inline unsigned int blobmsg_namelen(const struct blob_attr *attr) {
  const unsigned char *p = (const unsigned char *)attr->data;
  return ((unsigned int)p[0] << 8) | p[1];
}

/* The name of an extended attribute ("" for a plain one). */
static inline const char *blobmsg_name(const struct blob_attr *attr) {
  if (!blob_is_extended(attr)) return "";
  return (const char *)attr->data + sizeof(struct blobmsg_hdr);
}

static inline int blobmsg_type(const struct blob_attr *attr) { return (int)blob_id(attr); }

static inline void *blobmsg_data(const struct blob_attr *attr) {
  char *data = (char *)blob_data(attr);
  if (blob_is_extended(attr)) data += blobmsg_hdrlen(blobmsg_namelen(attr));
  return data;
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr) {
  return blob_raw_len(attr) - ((char *)blobmsg_data(attr) - (char *)attr);
}

/* Whether the attribute is well formed: its name header fits and is
 * terminated, its payload fits its type. Requires a name when name is set.
 * The attribute's length must already be known to lie within the message. */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);

/* Fill tb[i] with the first attribute of data named policy[i].name whose
 * type matches (any type for BLOBMSG_TYPE_UNSPEC). Every attribute must be
 * named and well formed, else -1. An empty block is a valid message with no
 * fields. */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                  unsigned int len);

/* Append a named attribute; 0, or -1 when the buffer cannot hold it. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len);

/* Open a named array or table; NULL when the buffer cannot hold it. Closed
 * with blob_nest_end. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

#ifdef __cplusplus
}
#endif

#endif
