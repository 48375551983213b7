// Control socket requests of the peripherals' GATT servers: their database,
// ATT errors, silence, notifications and indications to us, and what we did
// to them.  Values and UUIDs are hex strings, UUIDs least significant byte
// first as the stack keeps them.
#include "control_json.h"

namespace bluetopia_sim {

using nlohmann::json;

namespace {

// Returns an empty vector when `key` is absent; a present value must be an even-length hex string,
// or FromHex throws std::invalid_argument.
std::vector<uint8_t> Hex(const json& j, const char* key)
{
    return j.contains(key) ? FromHex(j.at(key).get<std::string>()) : std::vector<uint8_t>{};
}

// Only 2-, 4- or 16-byte UUIDs pass; a missing "uuid" key yields an empty vector and so throws
// too.
std::vector<uint8_t> Uuid(const json& j)
{
    std::vector<uint8_t> u = Hex(j, "uuid");
    if (u.size() != 2 && u.size() != 4 && u.size() != 16) throw std::invalid_argument("bad uuid");
    return u;
}

PeerService ParseService(const json& j)
{
    PeerService s;
    s.handle = j.at("handle").get<uint16_t>();
    // A service without "end" covers only its own declaration handle.
    s.end = j.value("end", s.handle);
    s.secondary = j.value("secondary", false);
    s.uuid = Uuid(j);
    s.includes = j.value("includes", std::vector<uint16_t>{});
    // "characteristics" and each "descriptors" list are optional and default to empty.
    for (const json& c : j.value("characteristics", json::array())) {
        PeerCharacteristic ch;
        ch.handle = c.at("handle").get<uint16_t>();
        ch.properties = c.value("properties", uint8_t(0));
        ch.uuid = Uuid(c);
        ch.value = Hex(c, "value");
        for (const json& d : c.value("descriptors", json::array()))
            ch.descriptors.push_back({d.at("handle").get<uint16_t>(), Uuid(d), Hex(d, "value")});
        s.characteristics.push_back(std::move(ch));
    }
    return s;
}

} // namespace

bool HandlePeerGattControl(Sim& sim, const std::string& cmd, const json& req, json& r)
{
    if (cmd == "peer_database") {
        std::vector<PeerService> db;
        // "services" is required, and any bad entry throws before the database is touched.
        for (const json& s : req.at("services")) db.push_back(ParseService(s));
        // Replaces the peripheral's whole database.
        sim.SetPeerDatabase(req.at("peripheral").get<uint32_t>(), db);
    } else if (cmd == "peer_att_error") {
        // A code of 0 clears the injected error on that handle.
        sim.SetPeerAttError(req.at("peripheral").get<uint32_t>(), req.at("handle").get<uint16_t>(),
                            req.at("code").get<uint8_t>(), req.value("from_offset", uint16_t(0)));
    } else if (cmd == "peer_silent") {
        // "silent" defaults to true, so a bare request mutes the peripheral; send false to undo
        // it.
        sim.SetPeerSilent(req.at("peripheral").get<uint32_t>(), req.value("silent", true));
    } else if (cmd == "peer_notify") {
        if (!sim.PeerNotify(req.at("peripheral").get<uint32_t>(), req.at("handle").get<uint16_t>(), Hex(req, "value"),
                            req.value("indicate", false)))
            throw std::invalid_argument("peripheral has no GATT bearer");
    } else if (cmd == "peer_value") {
        // An unknown peripheral or handle answers an empty string.
        r["value"] = ToHex(sim.PeerValue(req.at("peripheral").get<uint32_t>(), req.at("handle").get<uint16_t>()));
    } else if (cmd == "peer_confirmations") {
        r["confirmations"] = sim.PeerConfirmations(req.at("peripheral").get<uint32_t>());
    } else {
        // Tells the caller to try the other request handlers.
        return false;
    }
    return true;
}

} // namespace bluetopia_sim
