/* Binary attributes: a 32-bit big-endian word (bit 31 extended, bits 24-30
 * the type, bits 0-23 the length including the word) followed by the data,
 * padded to 4 bytes. A blob_buf builds a message of nested attributes. */
#ifndef LIBUBOX_BLOB_H
#define LIBUBOX_BLOB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLOB_COOKIE 0x01234567

enum {
  BLOB_ATTR_UNSPEC,
  BLOB_ATTR_NESTED,
  BLOB_ATTR_BINARY,
  BLOB_ATTR_STRING,
  BLOB_ATTR_INT8,
  BLOB_ATTR_INT16,
  BLOB_ATTR_INT32,
  BLOB_ATTR_INT64,
  BLOB_ATTR_DOUBLE,
  BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK 0x7f000000
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffff
#define BLOB_ATTR_ALIGN 4
#define BLOB_ATTR_EXTENDED 0x80000000

struct blob_attr {
  uint32_t id_len; /* big-endian */
  char data[];
};

struct blob_buf {
  struct blob_attr *head; /* the container being filled */
  bool (*grow)(struct blob_buf *buf, int minlen);
  int buflen;
  void *buf;
};

#define BLOB_PAD(len) (((len) + (BLOB_ATTR_ALIGN - 1)) & ~(BLOB_ATTR_ALIGN - 1))

static inline uint32_t blob_raw_word(const struct blob_attr *attr) {
  const unsigned char *p = (const unsigned char *)attr;
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline unsigned int blob_id(const struct blob_attr *attr) {
  return (blob_raw_word(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

static inline bool blob_is_extended(const struct blob_attr *attr) {
  return (blob_raw_word(attr) & BLOB_ATTR_EXTENDED) != 0;
}

/* Length including the 4-byte word, without padding. */
static inline size_t blob_raw_len(const struct blob_attr *attr) {
  return blob_raw_word(attr) & BLOB_ATTR_LEN_MASK;
}

static inline size_t blob_pad_len(const struct blob_attr *attr) { return BLOB_PAD(blob_raw_len(attr)); }

/* Length of the data after the word. */
static inline size_t blob_len(const struct blob_attr *attr) { return blob_raw_len(attr) - sizeof(struct blob_attr); }

static inline void *blob_data(const struct blob_attr *attr) { return (void *)attr->data; }

static inline struct blob_attr *blob_next(const struct blob_attr *attr) {
  return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

/* Start an empty message whose container has the given id. 0 or -1. */
int blob_buf_init(struct blob_buf *buf, int id);
void blob_buf_free(struct blob_buf *buf);

/* Append a raw attribute of id with payload; NULL when the buffer cannot
 * hold it. */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);

/* Append bytes as they are (padded to 4) to the open container. */
int blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len);

/* Open a nested container; the cookie closes it (NULL on failure). */
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);

#ifdef __cplusplus
}
#endif

#endif
