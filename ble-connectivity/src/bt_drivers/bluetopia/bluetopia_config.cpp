// Driver configuration parser.  It reads only the keys it knows, straight from
// the text, without building a document tree.
#include "bt_drivers/bluetopia/bluetopia_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bt_drivers/bluetopia/bluetopia_common.h"

namespace {

// Source path that the fault-line macros print for this module.
const char kSrc[] = "bt_drivers/bluetopia/bluetopia_config.cpp";

constexpr double kRfLimit = 128.0;
// Upper bound of the GATT counts; ParseGattCount checks the lower bound of 1 on its own.
constexpr unsigned long kGattMax = 65535;
// Longest deviceName allowed, counted over the raw text between the quotes with escapes included.
constexpr size_t kDeviceNameMax = 248;

// The position of the matching name becomes the UART protocol value, so "bcsp" gives 2 and any
// reordering changes what reaches the stack.
const char* const kFraming[] = {"uart", "uartRtsCts", "bcsp",        "bcspMuzzled", "h4ds", "h4dsRtsCts",
                                "hcill", "hcillRtsCts", "3wire", "4wireRtsCts", "sibs", "sibsRtsCts"};

// A view into the caller's JSON text that does not own it. It is not NUL-terminated, so it is
// copied through str() or Dup before any C-string use.
struct Text {
    const char* p = nullptr;
    size_t n = 0;
    std::string str() const { return std::string(p, n); }
    // Matches only the whole view, so "uart" does not match the view "uartRtsCts".
    bool is(const char* s) const { return std::strlen(s) == n && std::memcmp(p, s, n) == 0; }
};

const char* SkipWs(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

// End of the string whose opening quote is at p (points past the closing quote), or null.
const char* StringEnd(const char* p, const char* end)
{
    for (++p; p < end; ++p) {
        // A backslash skips the next character, so an escaped quote does not end the string;
        // escapes are never decoded.
        if (*p == '\\') {
            ++p;
            continue;
        }
        if (*p == '"') return p + 1;
    }
    // Reached when no closing quote comes before end.
    return nullptr;
}

// End of the value starting at p, or null when it is malformed.
const char* ValueEnd(const char* p, const char* end)
{
    if (p >= end) return nullptr;
    // Strings end after their closing quote. Objects and arrays end after the bracket that brings
    // the depth back to zero, with brackets inside strings skipped, and any closing bracket lowers
    // the depth whatever opened it.
    if (*p == '"') return StringEnd(p, end);
    if (*p == '{' || *p == '[') {
        int depth = 0;
        while (p < end) {
            if (*p == '"') {
                p = StringEnd(p, end);
                if (!p) return nullptr;
                continue;
            }
            if (*p == '{' || *p == '[') ++depth;
            if (*p == '}' || *p == ']') {
                if (--depth == 0) return p + 1;
            }
            ++p;
        }
        return nullptr;
    }
    // A bare value such as a number runs until a separator or whitespace and may be empty: in
    // {"a": ,} it has length 0, and the lookup then reports the key as absent.
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
        ++p;
    return p;
}

bool Lookup(Text obj, const char* key, Text* out)
{
    // Value views point into obj's text.
    return obj.p && BluetopiaCfg_lookup(obj.p, obj.n, key, &out->p, &out->n);
}

bool IsObject(Text t)
{
    // Lookup views start at a non-space character, so a first '{' and at least two characters mark
    // an object; the closing brace is not checked here.
    return t.n >= 2 && t.p[0] == '{';
}

// Returns a malloc'd, NUL-terminated copy that the caller frees, or null after logging a warning;
// escapes stay as written.
char* Dup(Text t, QorvBle_log_cb log)
{
    auto* s = static_cast<char*>(std::malloc(t.n + 1));
    if (!s) {
        BT_WARN(log, "Malloc failed to get %d bytes", int(t.n + 1));
        return nullptr;
    }
    std::memcpy(s, t.p, t.n);
    s[t.n] = '\0';
    return s;
}

// The whole value must be an unsigned decimal number that fits `max`.
bool ParseUnsigned(Text t, unsigned long max, unsigned long* out)
{
    // Any non-digit fails, sign included, while leading zeros pass: "007" gives 7.
    if (t.n == 0 || t.n > 20) return false;
    unsigned long v = 0;
    for (size_t i = 0; i < t.n; ++i) {
        if (t.p[i] < '0' || t.p[i] > '9') return false;
        unsigned d = unsigned(t.p[i] - '0');
        // Checked before multiplying so v never exceeds max. With max 65535 and v 6553, the digit
        // 5 passes because (65535-5)/10 is 6553, but 6 fails because 65529/10 is 6552.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool ParseDouble(Text t, double* out)
{
    // The view is copied because strtod needs a terminated string. Trailing text, an errno set by
    // strtod, infinities and NaN are all rejected.
    std::string s = t.str();
    if (s.empty()) return false;
    char* endp = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &endp);
    if (endp != s.c_str() + s.size() || errno != 0 || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// First element of an array of strings, as raw text.
bool FirstString(Text arr, Text* out)
{
    const char* end = arr.p + arr.n;
    const char* p = SkipWs(arr.p, end);
    // Only the first element is checked, and it must be a string, so ["evenParity","x"] still
    // matches evenParity.
    if (p >= end || *p != '[') return false;
    p = SkipWs(p + 1, end);
    if (p >= end || *p != '"') return false;
    const char* e = StringEnd(p, end);
    if (!e) return false;
    *out = Text{p + 1, size_t(e - p - 2)};
    return true;
}

// A mandatory unsigned transport field: out of range or not a number fails.
bool TransportNumber(Text obj, const char* key, bool mandatory, uint32_t* out, QorvBle_log_cb log)
{
    Text v;
    // When the field is absent, *out becomes 0 and the call succeeds only for an optional field. A
    // present value that is not plain decimal within 32 bits fails in both cases.
    if (!Lookup(obj, key, &v)) {
        if (mandatory) BT_ERR(log, "Mandatory field \"%s\" not found", key);
        *out = 0;
        return !mandatory;
    }
    unsigned long n;
    if (!ParseUnsigned(v, 0xFFFFFFFFul, &n)) {
        std::string s = v.str();
        BT_ERR(log, "Field \"%s\" invalid value: %s", key, s.c_str());
        return false;
    }
    *out = uint32_t(n);
    return true;
}

bool ParseComm(Text comm, BluetopiaCfg* cfg, QorvBle_log_cb log)
{
    BTS_Uart_Transport_t& u = cfg->transport.u.uart;
    // Setting the transport kind first lets BluetopiaCfg_destroy free the right union member if a
    // later step fails.
    cfg->transport.kind = BTS_TRANSPORT_UART;
    if (!TransportNumber(comm, "number", true, &u.port, log)) return false;
    if (!TransportNumber(comm, "baudRate", true, &u.baud_rate, log)) return false;
    Text type;
    if (!Lookup(comm, "type", &type)) {
        BT_ERR(log, "Mandatory field \"type\" not found");
        return false;
    }
    bool found = false;
    for (uint32_t i = 0; i < sizeof kFraming / sizeof kFraming[0]; ++i) {
        if (type.is(kFraming[i])) {
            u.protocol = i;
            found = true;
            break;
        }
    }
    if (!found) {
        std::string s = type.str();
        BT_ERR(log, "Mandatory field \"type\" value not recognised: %s", s.c_str());
        return false;
    }
    if (!TransportNumber(comm, "delay", false, &u.init_delay, log)) return false;
    Text v;
    // Optional: if the copy cannot be allocated, the name stays null and parsing continues.
    if (Lookup(comm, "name", &v)) u.device_name = Dup(v, log);
    // v is reused for the array's first element; any other first flag leaves flags at its zeroed
    // value.
    if (Lookup(comm, "flags", &v) && FirstString(v, &v) && v.is("evenParity")) u.flags = BTS_UART_FLAG_EVEN_PARITY;
    cfg->kind = BTS_TRANSPORT_UART;
    // Parse copies cfg->size into transport.size once a transport has been chosen.
    cfg->size = sizeof(BTS_Uart_Transport_t);
    BT_DEBUG(log, "[CFG] Driver type: comm, number: %d, br: %u, type: %u, delay: %u, name: %s, flags: %u",
             int(u.port), u.baud_rate, u.protocol, u.init_delay, u.device_name ? u.device_name : "NULL", u.flags);
    return true;
}

bool ParseUsb(Text usb, BluetopiaCfg* cfg, QorvBle_log_cb log)
{
    BTS_Usb_Transport_t& u = cfg->transport.u.usb;
    cfg->transport.kind = BTS_TRANSPORT_USB;
    Text type;
    // An unknown type only warns. It keeps driver_type at its zeroed value, which is the same
    // value "stonestreetOne" leaves.
    if (Lookup(usb, "type", &type)) {
        if (type.is("garmin")) {
            u.driver_type = 1;
        } else if (!type.is("stonestreetOne")) {
            std::string s = type.str();
            BT_WARN(log, "Field \"type\" value not recognized: %s", s.c_str());
        }
    }
    if (!TransportNumber(usb, "delay", false, &u.init_delay, log)) return false;
    u.flags = 0;
    cfg->kind = BTS_TRANSPORT_USB;
    cfg->size = sizeof(BTS_Usb_Transport_t);
    BT_DEBUG(log, "[CFG] Driver type: usb, type: %u, delay: %u, flags: %u", u.driver_type, u.init_delay, u.flags);
    return true;
}

bool ParseTty(Text tty, BluetopiaCfg* cfg, QorvBle_log_cb log)
{
    BTS_Tty_Transport_t& t = cfg->transport.u.tty;
    cfg->transport.kind = BTS_TRANSPORT_TTY;
    Text v;
    if (!Lookup(tty, "hciName", &v)) {
        BT_ERR(log, "Mandatory field \"hciName\" not found");
        return false;
    }
    t.hci_name = Dup(v, log);
    // Unlike aclName and scoName, whose failed copies just stay null, a failed copy of hciName
    // fails the parse.
    if (!t.hci_name) return false;
    if (Lookup(tty, "aclName", &v)) t.acl_name = Dup(v, log);
    if (Lookup(tty, "scoName", &v)) t.sco_name = Dup(v, log);
    if (!TransportNumber(tty, "delay", false, &t.init_delay, log)) return false;
    if (Lookup(tty, "flags", &v) && FirstString(v, &v) && v.is("splitTransport")) t.flags = BTS_TTY_FLAG_SPLIT_TRANSPORT;
    cfg->kind = BTS_TRANSPORT_TTY;
    cfg->size = sizeof(BTS_Tty_Transport_t);
    BT_DEBUG(log, "[CFG] Driver type: tty, hciName: %s, aclName: %s, scoName: %s, delay: %u, flags: %u", t.hci_name,
             t.acl_name ? t.acl_name : "NULL", t.sco_name ? t.sco_name : "NULL", t.init_delay, t.flags);
    return true;
}

// When the key is absent, *out is 0.0 and the call succeeds. A present value must be a finite
// number in [-128, 128], so "-3.5" is stored and "200" is rejected.
bool ParseRfPath(Text rf, const char* key, double* out, QorvBle_log_cb log)
{
    Text v;
    *out = 0.0;
    if (!Lookup(rf, key, &v)) {
        BT_DEBUG(log, "[CFG] Optional field \"%s\" not set", key);
        return true;
    }
    double d;
    if (!ParseDouble(v, &d)) {
        std::string s = v.str();
        BT_ERR(log, "Field \"%s\" invalid value: %s", key, s.c_str());
        return false;
    }
    if (d > kRfLimit) {
        BT_ERR(log, "Field \"%s\" value out of range: %g > %g", key, d, kRfLimit);
        return false;
    }
    if (d < -kRfLimit) {
        BT_ERR(log, "Field \"%s\" value out of range: %g < %g", key, d, -kRfLimit);
        return false;
    }
    *out = d;
    return true;
}

// When the key is absent, *out is 0 and the call succeeds. A present value must lie in 1..65535,
// so "0" and "70000" both fail.
bool ParseGattCount(Text obj, const char* key, uint32_t* out, QorvBle_log_cb log)
{
    Text v;
    *out = 0;
    if (!Lookup(obj, key, &v)) {
        BT_DEBUG(log, "[CFG] Optional field \"%s\" not set", key);
        return true;
    }
    unsigned long n;
    if (!ParseUnsigned(v, 0xFFFFFFFFul, &n)) {
        std::string s = v.str();
        BT_ERR(log, "Field \"%s\" invalid value: %s", key, s.c_str());
        return false;
    }
    if (n > kGattMax) {
        BT_ERR(log, "Field \"%s\" value out of range: %d > %d", key, int(n), int(kGattMax));
        return false;
    }
    if (n == 0) {
        BT_ERR(log, "Field \"%s\" value out of range: %d < %d", key, 0, 1);
        return false;
    }
    *out = uint32_t(n);
    return true;
}

// The whole block is optional. Once it is present, deviceName and appearance are both required,
// and appearance must fit 16 bits.
bool ParseGas(Text server, BluetopiaCfg* cfg, QorvBle_log_cb log)
{
    Text gas;
    if (!Lookup(server, "genericAccessServiceCfg", &gas)) {
        BT_WARN(log, "optional field \"genericAccessServiceCfg\" not found");
        return true;
    }
    Text name, app;
    if (!Lookup(gas, "deviceName", &name)) {
        BT_ERR(log, "Mandatory field \"%s\" not found", "deviceName");
        return false;
    }
    if (!Lookup(gas, "appearance", &app)) {
        BT_ERR(log, "Mandatory field \"%s\" not found", "appearance");
        return false;
    }
    if (name.n > kDeviceNameMax) {
        BT_ERR(log, "Field \"%s\" value too long: %g > %g", "deviceName", double(name.n), double(kDeviceNameMax));
        return false;
    }
    unsigned long appearance;
    if (!ParseUnsigned(app, 0xFFFFul, &appearance)) {
        std::string s = app.str();
        BT_ERR(log, "Field \"%s\" invalid value: %s", "appearance", s.c_str());
        return false;
    }
    auto* g = static_cast<BluetopiaCfg_gas_t*>(std::calloc(1, sizeof(BluetopiaCfg_gas_t)));
    if (!g) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaCfg_gas_t)));
        return false;
    }
    // The block is attached before the name is allocated, so if that allocation fails destroy
    // still frees the block, whose device_name is still null.
    cfg->gas = g;
    g->appearance = uint16_t(appearance);
    g->device_name = static_cast<char*>(std::malloc(name.n + 1));
    if (!g->device_name) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(name.n + 1));
        return false;
    }
    std::memcpy(g->device_name, name.p, name.n);
    g->device_name[name.n] = '\0';
    return true;
}

bool ParseGatt(Text driver, BluetopiaCfg* cfg, QorvBle_log_cb log)
{
    // Defaults that stay in place only when gattCfg, or serverCfg for the second one, is missing.
    cfg->max_queued_packets = 0;
    cfg->max_prepared_writes = 64;
    Text gatt;
    if (!Lookup(driver, "gattCfg", &gatt)) {
        BT_DEBUG(log, "[CFG] optional field \"gattCfg\" not found");
        return true;
    }
    if (!ParseGattCount(gatt, "maxQueuedPackets", &cfg->max_queued_packets, log)) return false;
    Text server;
    if (!Lookup(gatt, "serverCfg", &server)) {
        BT_DEBUG(log, "[CFG] optional field \"serverCfg\" not found");
        return true;
    }
    // If serverCfg exists without maxPreparedWrites, ParseGattCount writes 0 over the default of
    // 64.
    if (!ParseGattCount(server, "maxPreparedWrites", &cfg->max_prepared_writes, log)) return false;
    return ParseGas(server, cfg, log);
}

bool Parse(const char* json, BluetopiaCfg* cfg, QorvBle_log_cb log)
{
    Text root{json, std::strlen(json)};
    Text driver;
    // driverCfg must be present and must be an object.
    if (!Lookup(root, "driverCfg", &driver) || !IsObject(driver)) {
        BT_ERR(log, "Mandatory field \"driverCfg\" not found");
        return false;
    }
    Text t;
    // The first key present, checked in the order commCfg, usbCfg, ttyCfg, chooses the transport;
    // the others are ignored.
    if (Lookup(driver, "commCfg", &t)) {
        if (!ParseComm(t, cfg, log)) return false;
    } else if (Lookup(driver, "usbCfg", &t)) {
        if (!ParseUsb(t, cfg, log)) return false;
    } else if (Lookup(driver, "ttyCfg", &t)) {
        if (!ParseTty(t, cfg, log)) return false;
    } else {
        BT_ERR(log, "One of mandatory fields \"commCfg\" \"usbCfg\" \"ttyCfg\" not found");
        return false;
    }
    cfg->transport.size = cfg->size;

    Text rf;
    if (!Lookup(driver, "rfCompensation", &rf)) {
        BT_DEBUG(log, "[CFG] optional field \"rfCompensation\" not found");
    } else if (!ParseRfPath(rf, "txPath", &cfg->tx_path, log) || !ParseRfPath(rf, "rxPath", &cfg->rx_path, log)) {
        return false;
    }
    BT_DEBUG(log, "[CFG] RF compensation tx path: %.1f, rx path: %.1f", cfg->tx_path, cfg->rx_path);

    if (!ParseGatt(driver, cfg, log)) return false;

    Text rec;
    // These keys are read from the root, not from driverCfg. When one is absent or its copy fails,
    // the field stays null, and Open then skips recovery or the HCI log.
    if (Lookup(root, "recoveryCfg", &rec) && Lookup(rec, "cmd", &t)) cfg->recovery_cmd = Dup(t, log);
    BT_DEBUG(log, "[CFG] Recovery command: %s", cfg->recovery_cmd ? cfg->recovery_cmd : "NULL");

    if (Lookup(root, "hciLogPath", &t)) {
        cfg->hci_log_path = Dup(t, log);
        if (cfg->hci_log_path) BT_DEBUG(log, "[CFG] HCI log enabled. Path to file: %s", cfg->hci_log_path);
    }
    return true;
}

} // namespace

// Scans a single level of the object for key. Nested values are skipped whole through ValueEnd,
// keys are compared byte for byte as written, and the first match wins when a key repeats. Returns
// false when the key is absent, when its value is empty (such as ""), or when malformed text is
// met before the key.
bool BluetopiaCfg_lookup(const char* obj, size_t len, const char* key, const char** value, size_t* value_len)
{
    if (!obj || !key) return false;
    const char* end = obj + len;
    const char* p = SkipWs(obj, end);
    if (p >= end || *p != '{') return false;
    size_t klen = std::strlen(key);
    p = SkipWs(p + 1, end);
    while (p < end && *p != '}') {
        if (*p != '"') return false;
        const char* kend = StringEnd(p, end);
        if (!kend) return false;
        const char* k = p + 1;
        size_t kn = size_t(kend - p - 2);
        p = SkipWs(kend, end);
        if (p >= end || *p != ':') return false;
        p = SkipWs(p + 1, end);
        const char* vend = ValueEnd(p, end);
        if (!vend) return false;
        if (kn == klen && std::memcmp(k, key, klen) == 0) {
            const char* v = p;
            size_t vn = size_t(vend - p);
            // Strings come back without their quotes, while other values include their brackets.
            // StringEnd guarantees at least two characters, so subtracting 2 is always possible.
            if (*v == '"') {
                ++v;
                vn -= 2;
            }
            if (vn == 0) return false;
            *value = v;
            *value_len = vn;
            return true;
        }
        p = SkipWs(vend, end);
        // A comma followed directly by '}' is accepted, so {"a":1,} parses.
        if (p < end && *p == ',') p = SkipWs(p + 1, end);
        else if (p < end && *p != '}') return false;
    }
    return false;
}

// Returns a config the caller frees with BluetopiaCfg_destroy. Returns null on null input, a
// failed allocation or any parse error, and a partial result is freed first.
BluetopiaCfg* BluetopiaCfg_parse(const char* json, QorvBle_log_cb log)
{
    if (!json) {
        BT_ERR(log, "Input json string: NULL");
        return nullptr;
    }
    // calloc zeroes the struct, so every pointer that destroy frees starts as null and absent
    // numeric fields read 0.
    auto* cfg = static_cast<BluetopiaCfg*>(std::calloc(1, sizeof(BluetopiaCfg)));
    if (!cfg) {
        BT_ERR(log, "Malloc failed to get %d bytes", int(sizeof(BluetopiaCfg)));
        return nullptr;
    }
    if (!Parse(json, cfg, log)) {
        BluetopiaCfg_destroy(cfg);
        return nullptr;
    }
    return cfg;
}

// Returns 1 for null and 0 otherwise. The transport strings are freed according to the kind, and
// the USB transport owns none.
int BluetopiaCfg_destroy(BluetopiaCfg* cfg)
{
    if (!cfg) return 1;
    switch (cfg->transport.kind) {
    case BTS_TRANSPORT_UART: std::free(const_cast<char*>(cfg->transport.u.uart.device_name)); break;
    case BTS_TRANSPORT_TTY:
        std::free(const_cast<char*>(cfg->transport.u.tty.hci_name));
        std::free(const_cast<char*>(cfg->transport.u.tty.acl_name));
        std::free(const_cast<char*>(cfg->transport.u.tty.sco_name));
        break;
    default: break;
    }
    if (cfg->gas) std::free(cfg->gas->device_name);
    std::free(cfg->gas);
    std::free(cfg->recovery_cmd);
    std::free(cfg->hci_log_path);
    std::memset(cfg, 0, sizeof *cfg);
    std::free(cfg);
    return 0;
}
