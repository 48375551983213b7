/* Conversion between jansson JSON values and blobmsg messages. The blobmsg
 * functions this library calls (blobmsg_add_field, blobmsg_open_nested,
 * blob_nest_end, blobmsg_check_attr) come from the program that loads it,
 * which links libubox itself.
 *
 * Values nest at most 256 levels deep, the message being level 1 (the same
 * limit as the daemons' JSON from outside): an adder given a deeper value
 * returns false, a formatter given a deeper message returns NULL. */
#ifndef BLOBJSON_BLOBMSG_JSON_H
#define BLOBJSON_BLOBMSG_JSON_H

#include <jansson.h>
#include <stdbool.h>

#include "libubox/blobmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds value as one attribute called name (NULL: no name). Integers within
 * the signed 32-bit range become int32, others int64. False for a value of
 * an unknown kind, when a member fails, or when the buffer is full (what was
 * added before stays; opened containers are closed). */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_t *value);
/* Adds every member of object, named by its key. */
bool blobmsg_add_object(struct blob_buf *b, json_t *object);
/* Loads a JSON object from a file or text and adds its members; false when
 * it does not parse or is not an object (nothing is added then). */
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *path);
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *text);

/* Returns text that replaces the JSON value of attr, or NULL for the usual
 * formatting. */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/* JSON text of attr (with list: of its members, as an object, or as an array
 * for a named array), indented with tabs from depth indent when indent is 0
 * or more. A heap string to free, or NULL when memory runs out, nothing
 * was written or the message nests too deep. */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv,
                                  int indent);
/* JSON text of attr's value, without its name. */
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent);

#ifdef __cplusplus
}
#endif

#endif
