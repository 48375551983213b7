/*
 * Helpers for the client: per-token credential files and the endpoint file in a state directory,
 * the choice of a local UDP port, and the JSON of the echo keepalive. save_client_credentials and
 * load_client_credentials share one file-name rule through credentials_path. build_echo_request
 * and match_echo_reply agree that the request id travels as a decimal string.
 */
#include "zk_support.h"

#include "qorv/shell_words.h"
#include "vpn_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The token is sanitized first, so "a/b" names client-a_b.json inside dir and never a path
// elsewhere; the function returns -1 when the path does not fit.
int credentials_path(const char *dir, const char *token, char *path, size_t size)
{
    char name[512];
    sanitize_name(token, name, sizeof name);
    int n = snprintf(path, size, "%s/client-%s.json", dir, name);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

// json_object_get_string returns a non-string value as its JSON text; a missing key leaves out as
// the caller zeroed it.
void take_text(json_object *root, const char *key, char *out, size_t size)
{
    json_object *v = nullptr;
    if (json_object_object_get_ex(root, key, &v))
        snprintf(out, size, "%s", json_object_get_string(v));
}

} // namespace

void sanitize_name(const char *text, char *out, size_t size)
{
    size_t used = 0;
    // Copying stops at 511 characters whatever size allows. Each byte outside the allowed set
    // becomes '_', so "my site!" becomes "my_site_" and a two-byte UTF-8 letter becomes "__".
    for (const char *p = text; *p && used + 1 < size && used < 511; ++p) {
        char c = *p;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
        out[used++] = keep ? c : '_';
    }
    out[used] = '\0';
}

int save_client_credentials(const char *dir, const client_credentials *c)
{
    char path[1200], tmp[1210];
    if (credentials_path(dir, c->token, path, sizeof path) != 0)
        return -1;
    // The temporary file sits next to the target so the rename below replaces the target in one
    // step.
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    json_object *root = json_object_new_object();
    json_object_object_add(root, "client_id", json_object_new_string(c->client_id));
    json_object_object_add(root, "client_name", json_object_new_string(c->client_name));
    json_object_object_add(root, "token", json_object_new_string(c->token));
    json_object_object_add(root, "secret", json_object_new_string(c->secret));
    json_object_object_add(root, "saved_at", json_object_new_int64(c->saved_at));
    json_object_object_add(root, "version", json_object_new_int(c->version));
    json_object_object_add(root, "killswitch_enabled", json_object_new_boolean(c->killswitch_enabled));
    const char *text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN);
    // The secret is in there: 0600 from the start, never through a link.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        size_t len = strlen(text);
        // The data is fsynced before the rename, and a failed close also fails the save.
        ok = write(fd, text, len) == static_cast<ssize_t>(len) && fsync(fd) == 0;
        ok = (close(fd) == 0) && ok;
    }
    // text belongs to root, so root is released only after the write.
    json_object_put(root);
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

int save_endpoint_file(const char *dir, const char *host)
{
    char path[1100];
    int n = snprintf(path, sizeof path, "%s/endpoint.txt", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return -1;
    return write_file_atomic(path, host);
}

int load_client_credentials(const char *dir, const char *token, client_credentials *c)
{
    memset(c, 0, sizeof *c);
    char path[1200];
    if (credentials_path(dir, token, path, sizeof path) != 0)
        return -1;
    json_object *root = read_json_object_file(path);
    if (!root)
        return -1;
    take_text(root, "client_id", c->client_id, sizeof c->client_id);
    take_text(root, "client_name", c->client_name, sizeof c->client_name);
    take_text(root, "token", c->token, sizeof c->token);
    take_text(root, "secret", c->secret, sizeof c->secret);
    json_object *v = nullptr;
    if (json_object_object_get_ex(root, "saved_at", &v))
        c->saved_at = static_cast<long>(json_object_get_int64(v));
    if (json_object_object_get_ex(root, "version", &v))
        c->version = json_object_get_int(v);
    if (json_object_object_get_ex(root, "killswitch_enabled", &v))
        c->killswitch_enabled = json_object_get_boolean(v);
    json_object_put(root);
    return 0;
}

int choose_udp_port()
{
    static const int ports[] = {58888, 54888, 58188, 56888, 60888, 64888};
    // Probes the ports in this fixed order by binding the wildcard address and closing again. It
    // returns the first port that binds, or 0 when none does; a port is known to be free only at
    // probe time.
    for (int port : ports) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        close(fd);
        if (rc == 0)
            return port;
    }
    return 0;
}

int daemon_udp_port(const char *env_value)
{
    int port = 0;
    // A valid value from 1 to 65535 wins; "0", "70000" or unparsable text fall back to probing.
    if (env_value && parse_decimal_int(env_value, &port) && port > 0 && port <= 65535)
        return port;
    return choose_udp_port();
}

int build_echo_request(const char *secret, unsigned long req_id, int timeout_ms, char *out, size_t size)
{
    // Hashes the secret with SHA-256 and encodes it in standard base64: 32 bytes give 44
    // characters plus a terminator, which fits the 64-byte buffer. The req_id is sent as a quoted
    // string.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(secret), strlen(secret), digest);
    unsigned char hash[64];
    EVP_EncodeBlock(hash, digest, SHA256_DIGEST_LENGTH);
    int n = snprintf(out, size, "{\"session_secret_hash\":\"%s\",\"req_id\":\"%lu\",\"timeout\":%d}",
                     reinterpret_cast<const char *>(hash), req_id, timeout_ms);
    // Returns the request length, or -1 when out cannot hold it.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int match_echo_reply(const char *reply, unsigned long req_id)
{
    // Only unparsable text gives -1. A reply that is not an object, or lacks a string req_id, is a
    // non-match and gives 0; "42" matches req_id 42, but the number 42 does not.
    json_object *root = json_tokener_parse(reply);
    if (!root)
        return -1;
    int result = 0;
    json_object *v = nullptr;
    if (json_object_is_type(root, json_type_object) && json_object_object_get_ex(root, "req_id", &v) &&
        json_object_is_type(v, json_type_string)) {
        char expected[32];
        snprintf(expected, sizeof expected, "%lu", req_id);
        result = strcmp(json_object_get_string(v), expected) == 0 ? 1 : 0;
    }
    json_object_put(root);
    return result;
}
