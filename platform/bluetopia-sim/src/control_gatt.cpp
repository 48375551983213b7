// Control socket requests of the simulated GATT layer and the virtual phones.
#include <charconv>
#include <map>

#include "control_json.h"

namespace bluetopia_sim {

namespace {

using nlohmann::json;

// Names used both by the "phone_events" reply and by streamed event lines, so the two forms agree.
// A value outside the listed kinds gives "?".
const char* EventKindName(PhoneEvent::Kind k)
{
    switch (k) {
    case PhoneEvent::Kind::ReadResponse: return "read_rsp";
    case PhoneEvent::Kind::WriteResponse: return "write_rsp";
    case PhoneEvent::Kind::PrepareWriteResponse: return "prepare_write_rsp";
    case PhoneEvent::Kind::ExecuteWriteResponse: return "execute_write_rsp";
    case PhoneEvent::Kind::ErrorResponse: return "error_rsp";
    case PhoneEvent::Kind::Notification: return "notification";
    case PhoneEvent::Kind::Indication: return "indication";
    case PhoneEvent::Kind::Disconnected: return "disconnected";
    case PhoneEvent::Kind::ServiceChanged: return "service_changed";
    case PhoneEvent::Kind::ServiceChangedConfig: return "service_changed_config";
    }
    return "?";
}

// The value is read as 32 bits so that an out-of-range number, such as 70000, is rejected instead
// of being cut down to 16 bits.
uint16_t Handle16(const json& req, const char* key)
{
    uint32_t v = req.at(key).get<uint32_t>();
    if (v > 0xFFFF) throw std::invalid_argument(std::string("bad ") + key);
    return uint16_t(v);
}

// A UUID kept least significant byte first, as a phone shows it: "2902",
// "12345678", or the 8-4-4-4-12 form.
std::string UuidText(const std::vector<uint8_t>& lsb_first)
{
    // The bytes are reversed to most significant first; for example, {0x02, 0x29} gives "2902".
    std::vector<uint8_t> bytes(lsb_first.rbegin(), lsb_first.rend());
    std::string hex = ToHex(bytes);
    // Only a 16-byte UUID gets dashes, placed after hex digits 8, 12, 16 and 20. A 2- or 4-byte
    // UUID stays plain hex.
    if (bytes.size() != 16) return hex;
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Nests services, then their characteristics, then descriptors. A characteristic's "handle" is its
// value handle, and its declaration handle is given separately.
json DiscoveryJson(const std::vector<PhoneService>& services)
{
    json out = json::array();
    for (const auto& s : services) {
        json chars = json::array();
        for (const auto& c : s.characteristics) {
            json descs = json::array();
            for (const auto& d : c.descriptors) descs.push_back({{"handle", d.handle}, {"uuid", UuidText(d.uuid)}});
            chars.push_back({{"declaration", c.declaration}, {"handle", c.value}, {"properties", c.properties},
                             {"uuid", UuidText(c.uuid)}, {"descriptors", descs}});
        }
        out.push_back({{"start", s.start}, {"end", s.end}, {"primary", s.primary}, {"uuid", UuidText(s.uuid)},
                       {"includes", s.includes}, {"characteristics", chars}});
    }
    return out;
}

} // namespace

// Appends without clearing `out`, so successive batches queue up as separate newline-ended lines.
// Each entry has the same keys as a "phone_events" entry, with lowercase hex for the value. No
// escaping is done; the only strings are kind names from EventKindName and hex.
void AppendEventsLine(std::string& out, const std::vector<PhoneEvent>& events)
{
    static const char digits[] = "0123456789abcdef";
    // 16 characters hold any unsigned 32-bit value, which is at most 10 digits.
    auto number = [&out](unsigned v) {
        char num[16];
        out.append(num, size_t(std::to_chars(num, num + sizeof num, v).ptr - num));
    };
    out += "{\"events\":[";
    for (size_t i = 0; i < events.size(); ++i) {
        const PhoneEvent& e = events[i];
        // Every entry except the first is preceded by a comma.
        out += i ? ",{\"kind\":\"" : "{\"kind\":\"";
        out += EventKindName(e.kind);
        out += "\",\"handle\":";
        number(e.handle);
        out += ",\"error\":";
        number(e.error);
        out += ",\"value\":\"";
        const size_t at = out.size();
        // Two hex digits per byte are written in place after one resize; for example, byte 0xA7
        // becomes 'a','7'.
        out.resize(at + 2 * e.value.size());
        // Through local pointers: a char store may alias anything, so the
        // string's and the vector's own would be reloaded at every digit.
        char* p = out.data() + at;
        const uint8_t* v = e.value.data();
        for (size_t i = 0, n = e.value.size(); i < n; ++i) {
            const uint8_t b = v[i];
            p[2 * i] = digits[b >> 4];
            p[2 * i + 1] = digits[b & 15];
        }
        out += "\",\"offset\":";
        number(e.offset);
        out += '}';
    }
    out += "]}\n";
}

// Second in the chain, after Handle. Returns true when it handled `cmd`, and otherwise returns
// HandleConnControl's answer.
bool HandleGattControl(Sim& sim, const std::string& cmd, const json& req, json& r)
{
    if (cmd == "gatt_services") {
        json services = json::array();
        // "stack_id" defaults to 0, here and in "gatt_state" and "adv_sets".
        for (const auto& s : sim.GattServices(req.value("stack_id", 0u))) {
            json attrs = json::array();
            for (const auto& a : s.attributes)
                attrs.push_back({{"handle", a.handle}, {"flags", a.flags}, {"kind", a.kind}, {"uuid", ToHex(a.uuid)},
                                 {"properties", a.properties}, {"included_service", a.included_service}});
            services.push_back({{"service_id", s.service_id}, {"start", s.start}, {"end", s.end}, {"attributes", attrs}});
        }
        r["services"] = services;
    } else if (cmd == "gatt_state") {
        GattStackState g = sim.GattState(req.value("stack_id", 0u));
        r["gatt"] = {{"initialized", g.initialized}, {"flags", g.flags}, {"max_queued", g.max_queued},
                     {"threshold", g.threshold}, {"discard_oldest", g.discard_oldest},
                     {"database_locks", g.database_locks}};
    } else if (cmd == "phone_connect_gatt") {
        // The defaults match "phone_connect": the literal address, a random address type and MTU
        // 23.
        uint32_t id = sim.PhoneConnectGatt(ParseAddr(req.value("address", std::string("C0:11:22:33:44:66"))),
                                           req.value("address_type", uint32_t(BTS_ADDRESS_RANDOM)),
                                           req.value("mtu", uint16_t(23)));
        if (!id) throw std::invalid_argument("no stack with GATT to connect to");
        r["phone"] = id;
    } else if (cmd == "phone_disconnect") {
        // With a reason: the phone ends its LE link with that HCI reason.
        if (req.contains("reason"))
            sim.PhoneDisconnectLink(req.at("phone").get<uint32_t>(), req.at("reason").get<uint8_t>());
        else
            sim.PhoneDisconnect(req.at("phone").get<uint32_t>());
    } else if (cmd == "phone_read") {
        // Handle16 rejects a handle above 0xFFFF before the sim is called.
        if (!sim.PhoneRead(req.at("phone").get<uint32_t>(), Handle16(req, "handle"), req.value("offset", uint16_t(0))))
            throw std::invalid_argument("phone not connected");
    } else if (cmd == "phone_write") {
        static const std::map<std::string, Sim::WriteKind> kinds{{"request", Sim::WriteKind::Request},
                                                                 {"command", Sim::WriteKind::Command},
                                                                 {"prepare", Sim::WriteKind::Prepare},
                                                                 {"signed", Sim::WriteKind::Signed}};
        // The kind defaults to "request". A missing "value" is an empty string, so the write
        // carries no bytes.
        auto k = kinds.find(req.value("kind", std::string("request")));
        if (k == kinds.end()) throw std::invalid_argument("bad write kind");
        if (!sim.PhoneWrite(req.at("phone").get<uint32_t>(), Handle16(req, "handle"),
                            FromHex(req.value("value", std::string())), k->second, req.value("offset", uint16_t(0))))
            throw std::invalid_argument("phone not connected");
    } else if (cmd == "phone_execute") {
        if (!sim.PhoneExecute(req.at("phone").get<uint32_t>(), req.value("cancel", false)))
            throw std::invalid_argument("phone not connected");
    } else if (cmd == "phone_service_changed") {
        // With "cccd": the phone writes its configuration, else reads it.
        uint32_t phone = req.at("phone").get<uint32_t>();
        // The result of either call decides the error.
        bool ok = req.contains("cccd") ? sim.PhoneSubscribeServiceChanged(phone, req.at("cccd").get<uint16_t>())
                                       : sim.PhoneReadServiceChanged(phone);
        if (!ok) throw std::invalid_argument("phone not connected");
    } else if (cmd == "phone_discover") {
        auto found = sim.PhoneDiscover(req.at("phone").get<uint32_t>());
        if (!found) throw std::invalid_argument("phone not connected");
        r["services"] = DiscoveryJson(*found);
    } else if (cmd == "phone_pace") {
        if (!sim.PacePhone(req.at("phone").get<uint32_t>(), req.value("interval_us", 0u), req.value("count", 0u)))
            throw std::invalid_argument("phone not connected");
    } else if (cmd == "hold_queue_room") {
        sim.HoldQueueRoom(req.value("hold", true));
    } else if (cmd == "phone_confirm") {
        // "status" defaults to 0.
        r["confirmed"] = sim.PhoneConfirm(req.at("phone").get<uint32_t>(), req.value("status", 0u));
    } else if (cmd == "adv_sets") {
        json sets = json::array();
        for (const auto& a : sim.AdvertisingSets(req.value("stack_id", 0u)))
            sets.push_back({{"legacy", a.legacy}, {"handle", a.handle}, {"enabled", a.enabled},
                            {"properties", a.properties}, {"interval_min", a.interval_min},
                            {"interval_max", a.interval_max}, {"channel_map", a.channel_map},
                            {"own_address_type", a.own_address_type}, {"tx_power", a.tx_power},
                            {"primary_phy", a.primary_phy}, {"secondary_phy", a.secondary_phy},
                            {"adv_data", ToHex(a.adv_data)}, {"scan_rsp", ToHex(a.scan_rsp)}});
        r["sets"] = sets;
    } else if (cmd == "phone_scan") {
        json reports = json::array();
        for (const auto& a : sim.PhoneScan(req.value("active", true))) {
            json e = {{"legacy", a.legacy},
                      {"handle", a.handle},
                      {"connectable", bool(a.properties & BTS_ADV_PROP_CONNECTABLE)},
                      {"scannable", bool(a.properties & BTS_ADV_PROP_SCANNABLE)},
                      {"properties", a.properties},
                      {"address", AddrText(a.address)},
                      {"address_type", a.address_type},
                      {"primary_phy", a.primary_phy},
                      {"tx_power", a.tx_power},
                      {"adv_data", ToHex(a.adv_data)}};
            // "scan_rsp" appears only when a scan response was received, so a client can tell a
            // missing response from an empty one.
            if (a.has_scan_rsp) e["scan_rsp"] = ToHex(a.scan_rsp);
            reports.push_back(e);
        }
        r["reports"] = reports;
    } else if (cmd == "phone_events") {
        // Waits (bounded) for `count` events, then takes all the phone holds.
        uint32_t phone = req.at("phone").get<uint32_t>();
        size_t count = req.value("count", size_t(0));
        // The timeout defaults to 5000 ms, and larger values are cut to 60000; for example, 90000
        // becomes 60000.
        int timeout = std::min(req.value("timeout_ms", 5000), 60000);
        // With "count" 0 there is no wait, and the reply holds whatever the phone already has.
        if (count) sim.WaitPhoneEvents(phone, count, timeout);
        json events = json::array();
        for (const auto& e : sim.PhoneEvents(phone))
            events.push_back({{"kind", EventKindName(e.kind)}, {"handle", e.handle}, {"error", e.error},
                              {"value", ToHex(e.value)}, {"offset", e.offset}});
        r["events"] = events;
    } else {
        // Commands this handler does not know are passed on to HandleConnControl.
        return HandleConnControl(sim, cmd, req, r);
    }
    return true;
}

} // namespace bluetopia_sim
