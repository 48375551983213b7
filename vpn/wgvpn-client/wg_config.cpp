/*
 * Reads a wg-quick style WireGuard text into a wg_config and checks the result. parse_wg_config (a
 * file) and parse_wg_config_from_base64 (request text) both end in parse_wg_config_text. That
 * function resets the struct to defaults, then feeds each line to parse_line, which tracks the
 * current section and passes key/value pairs to apply_key. Keys outside [Interface] and [Peer] are
 * dropped, and values too long for their field are cut. validate_config is meant to run after a
 * parse: it checks required fields and numeric ranges, then hands over to check_config_values for
 * the form of each value.
 */
#include "wg_config.h"

#include "qorv/shell_words.h"
#include "vpn_common.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

// The section the parser is in. SECTION_NONE (before any header) and SECTION_OTHER (an unknown
// header) both make apply_key ignore their keys.
enum section { SECTION_NONE, SECTION_INTERFACE, SECTION_PEER, SECTION_OTHER };

// Leading blanks and tabs, trailing blanks, tabs, CR and LF.
char *trim(char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    // Works in place: NULs overwrite the trailing characters and the returned pointer skips the
    // leading ones, so the result lives inside the caller's buffer.
    size_t len = strlen(text);
    while (len > 0 && strchr(" \t\r\n", text[len - 1]))
        text[--len] = '\0';
    return text;
}

// Copies value cut to the field, as the format allows.
void set_text(char *field, size_t size, const char *value)
{
    snprintf(field, size, "%s", value);
}

void parse_address(const char *value, wg_config *config)
{
    char first[256];
    set_text(first, sizeof first, value);
    first[strcspn(first, ",")] = '\0';
    char *address = trim(first);
    char *slash = strchr(address, '/');
    if (slash) {
        *slash = '\0';
        set_text(config->client_ip, sizeof config->client_ip, address);
        config->client_netmask = atoi(slash + 1);
    } else {
        set_text(config->client_ip, sizeof config->client_ip, address);
        config->client_netmask = 24;
    }
}

void parse_dns(const char *value, wg_config *config)
{
    char list[1024];
    set_text(list, sizeof list, value);
    config->dns_count = 0;
    char *save = nullptr;
    for (char *item = strtok_r(list, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        char *entry = trim(item);
        if (!*entry)
            continue;
        if (config->dns_count >= 8)
            break;
        set_text(config->dns[config->dns_count++], sizeof config->dns[0], entry);
    }
}

// Accepts true/yes/1 and false/no/0, the words in any case; anything else logs a warning and turns
// the kill switch on.
void parse_killswitch(const char *value, wg_config *config)
{
    if (strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0 || strcmp(value, "1") == 0)
        config->killswitch = true;
    else if (strcasecmp(value, "false") == 0 || strcasecmp(value, "no") == 0 || strcmp(value, "0") == 0)
        config->killswitch = false;
    else {
        log_warn("Invalid KillSwitch value '%s', using default (true)", value);
        config->killswitch = true;
    }
}

// Key names match without regard to case. Unknown names, and any key outside [Interface] or
// [Peer], are ignored without a warning, and a repeated key overwrites the earlier value.
void apply_key(section where, const char *name, const char *value, wg_config *config)
{
    if (where == SECTION_INTERFACE) {
        if (strcasecmp(name, "PrivateKey") == 0)
            set_text(config->private_key, sizeof config->private_key, value);
        else if (strcasecmp(name, "Address") == 0)
            parse_address(value, config);
        else if (strcasecmp(name, "ListenPort") == 0)
            config->listen_port = atoi(value);
        else if (strcasecmp(name, "DNS") == 0)
            parse_dns(value, config);
        else if (strcasecmp(name, "KillSwitch") == 0)
            parse_killswitch(value, config);
    } else if (where == SECTION_PEER) {
        // Peer keys are kept as text. PersistentKeepalive and ForcedHandshake go through atoi, so
        // a non-number becomes 0, which the range checks accept.
        if (strcasecmp(name, "PublicKey") == 0)
            set_text(config->peer_public_key, sizeof config->peer_public_key, value);
        else if (strcasecmp(name, "PresharedKey") == 0)
            set_text(config->preshared_key, sizeof config->preshared_key, value);
        else if (strcasecmp(name, "Endpoint") == 0)
            set_text(config->endpoint, sizeof config->endpoint, value);
        else if (strcasecmp(name, "AllowedIPs") == 0) {
            char packed[256];
            size_t used = 0;
            for (const char *p = value; *p && used + 1 < sizeof packed; ++p) {
                if (*p != ' ' && *p != '\t')
                    packed[used++] = *p;
            }
            packed[used] = '\0';
            set_text(config->allowed_ips, sizeof config->allowed_ips, packed);
        } else if (strcasecmp(name, "PersistentKeepalive") == 0)
            config->persistent_keepalive = atoi(value);
        else if (strcasecmp(name, "ForcedHandshake") == 0)
            config->forced_handshake = atoi(value);
    }
}

// A '#' starts a comment only as the first non-blank character; a '#' later in a line stays part
// of the value.
void parse_line(char *raw, section *where, wg_config *config)
{
    char *line = trim(raw);
    if (!*line || *line == '#')
        return;
    size_t len = strlen(line);
    // A line that both starts with '[' and ends with ']' is a section header. Its name is
    // lowercased and cut to 63 characters, so "[Peer]" and "[PEER]" both select SECTION_PEER.
    if (line[0] == '[' && line[len - 1] == ']') {
        char name[64];
        size_t name_len = len - 2;
        if (name_len >= sizeof name)
            name_len = sizeof name - 1;
        memcpy(name, line + 1, name_len);
        name[name_len] = '\0';
        for (char *p = name; *p; ++p)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        *where = strcmp(name, "interface") == 0 ? SECTION_INTERFACE
                 : strcmp(name, "peer") == 0    ? SECTION_PEER
                                                : SECTION_OTHER;
        return;
    }
    // Splitting at the first '=' keeps the base64 padding of keys: "PrivateKey = abcd=" gives name
    // "PrivateKey" and value "abcd=". A line without '=' is skipped.
    char *equals = strchr(line, '=');
    if (!equals)
        return;
    *equals = '\0';
    apply_key(*where, trim(line), trim(equals + 1), config);
}

} // namespace

// The memset comes first, so keys, endpoint, client_ip and DNS start empty and killswitch starts
// false. Only the fields set below have non-empty defaults.
void wg_config_defaults(wg_config *config)
{
    memset(config, 0, sizeof *config);
    set_text(config->interface_name, sizeof config->interface_name, "wg0");
    set_text(config->allowed_ips, sizeof config->allowed_ips, "0.0.0.0/0,::/0");
    config->client_netmask = 24;
    config->persistent_keepalive = 25;
    config->forced_handshake = 10;
    config->listen_port = 58888;
}

// Returns -1 only for a null argument. Any text, even one without a usable key, parses to 0, and
// missing fields are left for validate_config to catch.
int parse_wg_config_text(const char *text, wg_config *config)
{
    if (!text || !config)
        return -1;
    wg_config_defaults(config);
    // The section carries over from line to line, so each key belongs to the last header seen.
    section where = SECTION_NONE;
    char line[2048];
    const char *p = text;
    // Lines end at LF, and a CR before it is removed by trim in parse_line. The last line needs no
    // LF.
    while (*p) {
        size_t len = strcspn(p, "\n");
        // An over-long line is cut to the buffer; its key is then cut too,
        // as any over-long value is.
        size_t take = len < sizeof line ? len : sizeof line - 1;
        memcpy(line, p, take);
        line[take] = '\0';
        parse_line(line, &where, config);
        p += len;
        if (*p == '\n')
            ++p;
    }
    log_info("Parsed WireGuard config from string buffer");
    log_info("  Interface: %s", config->interface_name);
    log_info("  Client IP: %s/%d", config->client_ip, config->client_netmask);
    log_info("  Endpoint: %s", config->endpoint);
    log_info("  Allowed IPs: %s", config->allowed_ips);
    log_info("  Keepalive: %d", config->persistent_keepalive);
    log_info("  Forced Handshake: %d", config->forced_handshake);
    if (config->dns_count > 0) {
        log_info("  DNS servers: %d configured", config->dns_count);
        for (int i = 0; i < config->dns_count; ++i)
            log_info("    %s", config->dns[i]);
    }
    return 0;
}

// The stat call only tells a missing file apart from one that cannot be opened. Both return -1
// before any parsing and leave config as it was.
int parse_wg_config(const char *path, wg_config *config)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        log_error("WireGuard config file not found: %s", path);
        return -1;
    }
    FILE *f = fopen(path, "r");
    if (!f) {
        log_error("Failed to open WireGuard config file: %s", path);
        return -1;
    }
    // A configuration is small; anything past 64 KiB is not one.
    constexpr size_t kMaxFile = 65536;
    // One extra byte holds the terminator after a full 64 KiB read.
    char *text = static_cast<char *>(malloc(kMaxFile + 1));
    if (!text) {
        fclose(f);
        log_error("Failed to allocate memory for config file");
        return -1;
    }
    // A longer file is read only up to kMaxFile bytes and the rest is ignored; a read error simply
    // gives a shorter text.
    size_t used = fread(text, 1, kMaxFile, f);
    text[used] = '\0';
    fclose(f);
    log_info("Parsing WireGuard config from file: %s", path);
    int rc = parse_wg_config_text(text, config);
    free(text);
    return rc;
}

// Decodes into a stack buffer of kMaxDecodedConfig + 1 bytes. It returns -1 if decoding fails or
// if the result is empty or starts with a NUL, and config is reset only once decoding has
// succeeded.
int parse_wg_config_from_base64(const char *text, wg_config *config)
{
    log_info("Decoding base64 config (length: %zu)", strlen(text));
    char decoded[kMaxDecodedConfig + 1];
    size_t len = 0;
    if (base64_decode(text, decoded, sizeof decoded, &len) != 0) {
        log_error("Failed to decode base64 config");
        return -1;
    }
    if (len == 0 || strlen(decoded) == 0) {
        log_error("Failed to decode base64 config or config is empty");
        return -1;
    }
    log_info("Decoded config length: %zu bytes", len);
    return parse_wg_config_text(decoded, config);
}

// The checks run in a fixed order and stop at the first failure, which is the only one logged.
// PrivateKey is not required, because an empty one makes prepare_keys generate a key at connect
// time. A ListenPort of 0 passes.
int validate_config(const wg_config *c)
{
    if (!c->interface_name[0]) {
        log_error("Missing required field: interface_name");
        return -1;
    }
    if (!c->peer_public_key[0]) {
        log_error("Missing required field: peer_public_key");
        return -1;
    }
    if (!c->endpoint[0]) {
        log_error("Missing required field: endpoint");
        return -1;
    }
    if (!c->client_ip[0]) {
        log_error("Missing required field: client_ip");
        return -1;
    }
    if (c->client_netmask < 0 || c->client_netmask > 32) {
        log_error("Invalid client_netmask: %d (must be 0-32)", c->client_netmask);
        return -1;
    }
    if (c->listen_port < 0 || c->listen_port > 65535) {
        log_error("Invalid listen_port: %d (must be 0-65535)", c->listen_port);
        return -1;
    }
    if (c->persistent_keepalive < 0 || c->persistent_keepalive > 3600) {
        log_error("Invalid keepalive: %d (must be 0-3600)", c->persistent_keepalive);
        return -1;
    }
    if (c->forced_handshake < 0 || c->forced_handshake > 3600) {
        log_error("Invalid forced_handshake: %d (must be 0-3600)", c->forced_handshake);
        return -1;
    }
    // Runs last, so check_config_values only sees configs whose required fields are present and
    // whose numbers are in range.
    if (check_config_values(c) != 0)
        return -1;
    log_info("Config validation passed");
    return 0;
}

// Logs and returns -1 at the first bad value. PrivateKey and PresharedKey are skipped when empty,
// while the peer key, client address, endpoint and AllowedIPs are checked unconditionally.
int check_config_values(const wg_config *c)
{
    char host[256];
    int port = 0;
    if (!is_interface_name(c->interface_name)) {
        log_error("Invalid interface name");
        return -1;
    }
    // The client address must be IPv4 text, whereas each DNS server below may be any IP text.
    if (!is_ipv4_text(c->client_ip)) {
        log_error("Invalid client address: %s", c->client_ip);
        return -1;
    }
    // Keys are never logged, not even when they are malformed.
    if (c->private_key[0] && !is_wg_key(c->private_key) && !is_key_path(c->private_key)) {
        log_error("Invalid PrivateKey: not a WireGuard key or key file path");
        return -1;
    }
    if (!is_wg_key(c->peer_public_key)) {
        log_error("Invalid PublicKey: not a WireGuard key");
        return -1;
    }
    if (c->preshared_key[0] && !is_wg_key(c->preshared_key) && !is_key_path(c->preshared_key)) {
        log_error("Invalid PresharedKey: not a WireGuard key or key file path");
        return -1;
    }
    // The endpoint must split into a host and a port. host and port are used only for this check.
    if (parse_host_port(c->endpoint, host, sizeof host, &port) != 0) {
        log_error("Invalid endpoint: %s", c->endpoint);
        return -1;
    }
    if (!is_prefix_list(c->allowed_ips)) {
        log_error("Invalid AllowedIPs: %s", c->allowed_ips);
        return -1;
    }
    for (int i = 0; i < c->dns_count; ++i) {
        if (!is_ip_text(c->dns[i])) {
            log_error("Invalid DNS server: %s", c->dns[i]);
            return -1;
        }
    }
    return 0;
}
