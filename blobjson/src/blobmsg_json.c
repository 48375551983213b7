/* blobmsg <-> JSON through jansson. */
#include "blobjson/blobmsg_json.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* How deep a value may nest, the message being level 1. Both directions
 * recurse once per level, so a deeper value is refused: the adders return 0,
 * the formatters NULL. The same limit as the daemons' JSON from outside. */
enum { max_depth = 256 };

/* ---- JSON to blobmsg ---------------------------------------------------- */

/* depth: the level value takes when it is an object or an array. */
static bool add_element(struct blob_buf *b, const char *name, json_t *value, int depth);
static bool add_members(struct blob_buf *b, json_t *object, int depth);

/* Opens an array container and adds its elements unnamed, one level deeper. On a failed element
   the container is closed before false is returned, so the buffer stays well formed; a NULL
   element ends the loop as success. */
static bool add_array(struct blob_buf *b, const char *name, json_t *array, int depth) {
  void *cookie = blobmsg_open_nested(b, name, true);
  if (!cookie) return false;
  for (size_t i = 0; i < json_array_size(array); i++) {
    json_t *element = json_array_get(array, i);
    if (!element) break;
    if (!add_element(b, NULL, element, depth + 1)) {
      blob_nest_end(b, cookie);
      return false;
    }
  }
  blob_nest_end(b, cookie);
  return true;
}

/* Writes the low len bytes of value, most significant first: 0x01020304 with len 4 gives 01 02 03
   04. blobmsg_add_field returns 0 on success. */
static bool add_be(struct blob_buf *b, int type, const char *name, uint64_t value, unsigned len) {
  unsigned char bytes[8];
  for (unsigned i = 0; i < len; i++) bytes[i] = (unsigned char)(value >> (8 * (len - 1 - i)));
  return blobmsg_add_field(b, type, name, bytes, len) == 0;
}

static bool add_element(struct blob_buf *b, const char *name, json_t *value, int depth) {
  if (!value) return false;
  /* Only containers are refused beyond max_depth; a scalar is added at any depth, because it does
     not recurse further. */
  if ((json_is_object(value) || json_is_array(value)) && depth > max_depth) return false;
  switch (json_typeof(value)) {
    case JSON_OBJECT: {
      void *cookie = blobmsg_open_nested(b, name, false);
      if (!cookie) return false;
      const bool ok = add_members(b, value, depth);
      /* The table is closed even after a failed member, and the fields added before it stay. */
      blob_nest_end(b, cookie);
      return ok;
    }
    case JSON_ARRAY:
      return add_array(b, name, value, depth);
    case JSON_STRING: {
      const char *text = json_string_value(value);
      /* The length includes the terminating NUL. */
      return blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, text, (unsigned)strlen(text) + 1) == 0;
    }
    case JSON_INTEGER: {
      /* Receivers read int32 fields as signed or as unsigned, and their
       * policies take no other width: every value either reading keeps goes
       * as its low 32 bits. Only what neither can hold needs int64. */
      const json_int_t n = json_integer_value(value);
      /* For example, 4000000000 is stored as the int32 bits EE6B2800, which format_attr prints
         back as -294967296; -1 and 4294967295 are both stored as FFFFFFFF. */
      if (n >= INT32_MIN && n <= (json_int_t)UINT32_MAX) return add_be(b, BLOBMSG_TYPE_INT32, name, (uint32_t)n, 4);
      return add_be(b, BLOBMSG_TYPE_INT64, name, (uint64_t)n, 8);
    }
    case JSON_REAL: {
      const double d = json_real_value(value);
      uint64_t bits;
      /* The double's bit pattern goes out big-endian, which read_be in format_attr reverses. */
      memcpy(&bits, &d, sizeof bits);
      return add_be(b, BLOBMSG_TYPE_DOUBLE, name, bits, 8);
    }
    case JSON_TRUE:
      return add_be(b, BLOBMSG_TYPE_BOOL, name, 1, 1);
    case JSON_FALSE:
      return add_be(b, BLOBMSG_TYPE_BOOL, name, 0, 1);
    case JSON_NULL:
      /* JSON null becomes an UNSPEC attribute with no payload. */
      return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0) == 0;
    default:
      return false;
  }
}

/* Adds the members of object, which is at level depth. */
static bool add_members(struct blob_buf *b, json_t *object, int depth) {
  for (void *it = json_object_iter(object); it; it = json_object_iter_next(object, it)) {
    const char *key = json_object_iter_key(it);
    json_t *value = json_object_iter_value(it);
    /* A NULL key or value stops the walk and still counts as success. */
    if (!key || !value) break;
    if (!add_element(b, key, value, depth + 1)) return false;
  }
  return true;
}

/* A value added on its own lands in a message: it is at least level 2. */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_t *value) {
  return add_element(b, name, value, 2);
}

/* The object itself is level 1, so its members are checked as level 2. */
bool blobmsg_add_object(struct blob_buf *b, json_t *object) { return add_members(b, object, 1); }

/* Takes over the reference from the loader and drops it in every case; a value that is not an
   object is released without adding anything. */
static bool add_loaded(struct blob_buf *b, json_t *loaded) {
  if (!loaded) return false;
  bool ok = false;
  if (json_is_object(loaded)) ok = blobmsg_add_object(b, loaded);
  json_decref(loaded);
  return ok;
}

bool blobmsg_add_json_from_file(struct blob_buf *b, const char *path) {
  json_error_t error;
  return add_loaded(b, json_load_file(path, 0, &error));
}

bool blobmsg_add_json_from_string(struct blob_buf *b, const char *text) {
  json_error_t error;
  return add_loaded(b, json_loads(text, 0, &error));
}

/* ---- blobmsg to JSON ---------------------------------------------------- */

struct text {
  /* capacity is the number of bytes allocated and length the number used; data has no NUL
     terminator until format finishes. */
  int capacity;
  int length;
  char *data;
  bool failed; /* an append was lost: the text is incomplete */
  blobmsg_json_format_t cb;
  void *priv;
  /* indent chooses whether line breaks are written at all, and depth is the tab count for the next
     break. */
  bool indent;
  int depth;
};

static void append(struct text *t, const char *bytes, int len) {
  /* After a failure every append does nothing, and format discards the partial text. */
  if (len <= 0 || t->failed) return;
  if (t->length + len >= t->capacity) {
    /* Doubling keeps large outputs linear; the text is the same. */
    long long want = (long long)t->capacity + len + 16;
    if (want < 2LL * t->capacity) want = 2LL * t->capacity;
    if (want > INT32_MAX) want = (long long)t->length + len + 1;
    if (want > INT32_MAX) {
      t->failed = true;
      return;
    }
    char *grown = realloc(t->data, (size_t)want);
    if (!grown) {
      t->failed = true;
      return;
    }
    t->data = grown;
    t->capacity = (int)want;
  }
  memcpy(t->data + t->length, bytes, (size_t)len);
  t->length += len;
}

static void append_str(struct text *t, const char *s) { append(t, s, (int)strlen(s)); }

static void line_break(struct text *t) {
  static const char tabs[] = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
  if (!t->indent) return;
  /* Depth is clamped to 0..16 so that depth + 1 bytes, a newline and at most 16 tabs, stay within
     tabs. */
  int depth = t->depth < 0 ? 0 : (t->depth > 16 ? 16 : t->depth);
  append(t, tabs, depth + 1);
}

static void append_escaped(struct text *t, const char *s) {
  append(t, "\"", 1);
  /* run marks the first byte not yet copied, so each stretch with nothing to escape goes in with a
     single append. */
  const char *run = s;
  for (const char *p = s; *p; p++) {
    const unsigned char c = (unsigned char)*p;
    char esc[8];
    const char *out = NULL;
    switch (c) {
      case '\b': out = "\\b"; break;
      case '\t': out = "\\t"; break;
      case '\n': out = "\\n"; break;
      case '\r': out = "\\r"; break;
      case '"': out = "\\\""; break;
      case '/': out = "\\/"; break;
      case '\\': out = "\\\\"; break;
      default:
        if (c < 0x20) {
          snprintf(esc, sizeof esc, "\\u00%02x", c);
          out = esc;
        }
    }
    if (!out) continue;
    append(t, run, (int)(p - run));
    append_str(t, out);
    run = p + 1;
  }
  /* Copies whatever follows the last escaped byte. */
  append_str(t, run);
  append(t, "\"", 1);
}

static uint64_t read_be(const void *data, unsigned len) {
  const unsigned char *p = data;
  uint64_t v = 0;
  /* Reverses add_be, reading len bytes most significant first. */
  for (unsigned i = 0; i < len; i++) v = (v << 8) | p[i];
  return v;
}

/* depth: the level of the attribute or list, the formatted one being 1. */
static void format_attr(struct text *t, struct blob_attr *attr, bool without_name, int depth);

static void format_list(struct text *t, struct blob_attr *attr_data, size_t len, bool array, int depth) {
  /* Nesting too deep marks the whole text failed, so format returns NULL instead of a truncated
     text. */
  if (depth > max_depth) {
    t->failed = true;
    return;
  }
  append(t, array ? "[" : "{", 1);
  /* Depth goes up before the first break so members sit one tab deeper, and comes back down before
     the closing bracket. */
  t->depth++;
  line_break(t);
  unsigned char *pos = (unsigned char *)attr_data;
  long long left = (long long)len;
  bool first = true;
  while (left > 0) {
    /* Members are walked by padded length; a remainder under 4 bytes, or a member claiming more
       than what is left, silently ends the list and keeps what was written. */
    if (left < 4) break;
    struct blob_attr *member = (struct blob_attr *)pos;
    const long long padded = (long long)blob_pad_len(member);
    if (padded > left || padded < 4) break;
    if (!first) {
      append(t, ",", 1);
      line_break(t);
    }
    first = false;
    /* Array members are formatted without their names. */
    format_attr(t, member, array, depth + 1);
    /* After a failure the brackets are left unclosed, since format throws the text away. */
    if (t->failed) return;
    pos += padded;
    left -= padded;
  }
  t->depth--;
  line_break(t);
  append(t, array ? "]" : "}", 1);
}

static void format_attr(struct text *t, struct blob_attr *attr, bool without_name, int depth) {
  /* An attribute that fails blobmsg_check_attr writes nothing, not even its name. */
  if (t->failed || !blobmsg_check_attr(attr, false)) return;
  /* A name is written only for an extended attribute whose name is nonempty, and never for array
     members. */
  if (!without_name && blob_is_extended(attr) && blobmsg_name(attr)[0]) {
    append_escaped(t, blobmsg_name(attr));
    append_str(t, t->indent ? ": " : ":");
  }
  if (t->cb) {
    /* The replacement text is appended as it is, without escaping, after the name. */
    const char *replaced = t->cb(t->priv, attr);
    if (replaced) {
      append_str(t, replaced);
      return;
    }
  }
  void *data = blobmsg_data(attr);
  const size_t len = blobmsg_data_len(attr);
  char number[64];
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_UNSPEC:
      append_str(t, "null");
      return;
    case BLOBMSG_TYPE_ARRAY:
      format_list(t, data, len, true, depth);
      return;
    case BLOBMSG_TYPE_TABLE:
      format_list(t, data, len, false, depth);
      return;
    case BLOBMSG_TYPE_STRING:
      append_escaped(t, data);
      return;
    case BLOBMSG_TYPE_INT64:
      snprintf(number, sizeof number, "%lld", (long long)(int64_t)read_be(data, 8));
      break;
    case BLOBMSG_TYPE_INT32:
      snprintf(number, sizeof number, "%d", (int)(int32_t)(uint32_t)read_be(data, 4));
      break;
    case BLOBMSG_TYPE_INT16:
      /* INT16 is read as unsigned, while INT32 and INT64 are read as signed. */
      snprintf(number, sizeof number, "%d", (int)(uint16_t)read_be(data, 2));
      break;
    case BLOBMSG_TYPE_BOOL:
      append_str(t, *(unsigned char *)data ? "true" : "false");
      return;
    case BLOBMSG_TYPE_DOUBLE: {
      const uint64_t bits = read_be(data, 8);
      double d;
      memcpy(&d, &bits, sizeof d);
      /* "%lf" prints six decimals, so 1.5 becomes 1.500000. */
      snprintf(number, sizeof number, "%lf", d);
      break;
    }
    default:
      /* The checker refuses type numbers above the last known one. */
      return;
  }
  append_str(t, number);
}

static char *format(struct blob_attr *attr, bool list, bool value_only, blobmsg_json_format_t cb, void *priv,
                    int indent) {
  struct text t = {0};
  const size_t raw = blob_raw_len(attr);
  /* The starting capacity guesses the text size from the raw length minus the 4-byte header;
     malloc always gets at least 1 byte. */
  t.capacity = (int)(raw >= 4 ? raw - 4 : 0);
  t.data = malloc(t.capacity > 0 ? (size_t)t.capacity : 1);
  if (!t.data) return NULL;
  t.cb = cb;
  t.priv = priv;
  /* A negative indent turns off line breaks; otherwise indent is the starting tab depth. */
  t.indent = indent >= 0;
  t.depth = indent >= 0 ? indent : 0;
  /* In list mode attr's own value is not written, only its members, inside braces, or inside
     brackets when attr is an extended array. An attribute that is not extended is read as a
     container with no name header and is not checked first. */
  if (!list)
    format_attr(&t, attr, value_only, 1);
  else if (!blob_is_extended(attr) || blobmsg_check_attr(attr, false)) /* its name header must fit */
    format_list(&t, blobmsg_data(attr), blobmsg_data_len(attr),
                blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY, 1);
  /* capacity stays 0 only when attr had no payload and no append ever grew the buffer, which means
     nothing was written. */
  if (t.failed || t.capacity == 0) {
    free(t.data);
    return NULL;
  }
  /* Shrinks the block to the text plus one byte for the terminator; if that fails, the original
     block is freed. */
  char *out = realloc(t.data, (size_t)t.length + 1);
  if (!out) {
    free(t.data);
    return NULL;
  }
  out[t.length] = '\0';
  return out;
}

char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv,
                                  int indent) {
  return format(attr, list, false, cb, priv, indent);
}

char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent) {
  return format(attr, false, true, cb, priv, indent);
}
