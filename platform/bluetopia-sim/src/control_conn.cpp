// Control socket requests of LE connections: virtual peripherals, a phone
// connecting to our advertising, and the links of the newest stack.
#include "control_json.h"

namespace bluetopia_sim {

using nlohmann::json;

// Sits after HandleGattControl in the chain. It returns true for the commands it handles and
// otherwise returns HandlePeerGattControl's answer. Failures are thrown as invalid_argument, which
// becomes an {"ok":false} reply.
bool HandleConnControl(Sim& sim, const std::string& cmd, const json& req, json& r)
{
    if (cmd == "peripheral_add") {
        Peripheral p;
        if (req.contains("address")) p.address = ParseAddr(req.at("address").get<std::string>());
        // `value` falls back to the Peripheral's own default, so absent keys leave those defaults
        // unchanged.
        p.address_type = req.value("address_type", p.address_type);
        p.reachable = req.value("reachable", p.reachable);
        p.connect_at_cancel = req.value("connect_at_cancel", p.connect_at_cancel);
        p.mtu = req.value("mtu", p.mtu);
        if (req.contains("le_features")) p.le_features = req.at("le_features").get<std::array<uint8_t, 8>>();
        // "data_length": false clears bit 0x20 of byte 0 after any supplied mask; for example,
        // 0xFF becomes 0xDF. True or absent leaves the mask as it is and does not set the bit.
        if (!req.value("data_length", true)) p.le_features[0] &= uint8_t(~0x20);
        p.features_status = req.value("features_status", p.features_status);
        p.bearer_first = req.value("bearer_first", p.bearer_first);
        r["peripheral"] = sim.AddPeripheral(p);
    } else if (cmd == "peripheral_reachable") {
        sim.SetPeripheralReachable(req.at("peripheral").get<uint32_t>(), req.value("reachable", true));
    } else if (cmd == "peripheral_mtu_exchange") {
        // "starts" defaults to true and "error" to 0.
        if (!sim.SetPeripheralMtuExchange(req.at("peripheral").get<uint32_t>(), req.value("starts", true),
                                          req.value("error", uint8_t(0))))
            throw std::invalid_argument("no such peripheral");
    } else if (cmd == "peripheral_remove") {
        sim.RemovePeripheral(req.at("peripheral").get<uint32_t>());
    } else if (cmd == "initiating") {
        auto a = sim.Initiating();
        // "peer" is null when nothing is initiating.
        r["peer"] = a ? json(AddrText(*a)) : json(nullptr);
    } else if (cmd == "links") {
        json links = json::array();
        for (const auto& l : sim.Links())
            links.push_back({{"conn_handle", l.conn_handle}, {"central", l.central}, {"peer", AddrText(l.peer)},
                             {"phone", l.phone}, {"peripheral", l.peripheral}, {"tx_phy", l.tx_phy},
                             {"rx_phy", l.rx_phy}, {"interval", l.interval}, {"latency", l.latency},
                             {"timeout", l.timeout}});
        r["links"] = links;
    } else if (cmd == "hold_data_length") {
        sim.HoldDataLengthChange(req.value("hold", true));
    } else if (cmd == "hold_gatt_disconnection") {
        sim.HoldGattDisconnection(req.value("hold", true));
    } else if (cmd == "link_rssi") {
        if (!sim.SetLinkRssi(req.at("conn_handle").get<uint16_t>(), req.at("rssi").get<int8_t>(),
                             req.value("unavailable", 0)))
            throw std::invalid_argument("no such link");
    } else if (cmd == "link_script") {
        const std::string proc = req.at("procedure").get<std::string>();
        // Only "phy" and "params" are accepted, and they map onto the two LinkProcedure values.
        if (proc != "phy" && proc != "params") throw std::invalid_argument("bad procedure");
        if (!sim.ScriptLinkStatuses(req.at("conn_handle").get<uint16_t>(),
                                    proc == "phy" ? LinkProcedure::Phy : LinkProcedure::Params,
                                    req.at("statuses").get<std::vector<uint8_t>>()))
            throw std::invalid_argument("no such link");
    } else if (cmd == "link_phy") {
        // "event" defaults to true.
        if (!sim.SetLinkPhy(req.at("conn_handle").get<uint16_t>(), req.at("tx_phy").get<uint8_t>(),
                            req.at("rx_phy").get<uint8_t>(), req.value("event", true)))
            throw std::invalid_argument("no such link");
    } else if (cmd == "peer_params_request") {
        if (!sim.PeerRequestParams(req.at("conn_handle").get<uint16_t>(), req.at("interval_min").get<uint16_t>(),
                                   req.at("interval_max").get<uint16_t>(), req.at("latency").get<uint16_t>(),
                                   req.at("timeout").get<uint16_t>()))
            throw std::invalid_argument("no such link");
    } else if (cmd == "phone_connect") {
        // handle: an extended set's number, "legacy", or absent for any
        // connectable set on the air.
        int handle = -2;
        // `handle` is -2 for any connectable set, -1 for "legacy", or 0 to 0xEF for an extended
        // set. For example, 5 gives 5, while 240, the string "5" or a negative number each throw,
        // because a negative number is not unsigned.
        if (req.contains("handle")) {
            const json& h = req.at("handle");
            if (h.is_string() && h.get<std::string>() == "legacy") handle = -1;
            else if (h.is_number_unsigned() && h.get<uint32_t>() <= 0xEF) handle = int(h.get<uint32_t>());
            else throw std::invalid_argument("bad handle");
        }
        uint32_t phys = BTS_LE_PHY_MASK_1M | BTS_LE_PHY_MASK_2M | BTS_LE_PHY_MASK_CODED;
        // A given list replaces the default of all three PHYs. The names are case-sensitive, and
        // "coded" is lowercase here.
        if (req.contains("phys")) {
            phys = 0;
            for (const auto& name : req.at("phys").get<std::vector<std::string>>()) {
                if (name == "1M") phys |= BTS_LE_PHY_MASK_1M;
                else if (name == "2M") phys |= BTS_LE_PHY_MASK_2M;
                else if (name == "coded") phys |= BTS_LE_PHY_MASK_CODED;
                else throw std::invalid_argument("bad phy " + name);
            }
            // A list without "1M" is rejected, and that includes an empty list.
            if (!(phys & BTS_LE_PHY_MASK_1M)) throw std::invalid_argument("a phone has 1M PHY");
        }
        // When absent, the address defaults to the literal here, the type to random, the MTU to 23
        // and "gatt" to true.
        uint32_t id = sim.PhoneConnect(ParseAddr(req.value("address", std::string("C0:11:22:33:44:66"))),
                                       req.value("address_type", uint32_t(BTS_ADDRESS_RANDOM)),
                                       req.value("mtu", uint16_t(23)), handle, req.value("gatt", true), phys);
        // An id of 0 means no phone was connected.
        if (!id) throw std::invalid_argument("no connectable advertising on the air");
        r["phone"] = id;
    } else if (cmd == "phone_attach_gatt") {
        if (!sim.PhoneAttachGatt(req.at("phone").get<uint32_t>()))
            throw std::invalid_argument("phone has no link without GATT");
    } else if (cmd == "phone_mtu") {
        if (!sim.PhoneExchangeMtu(req.at("phone").get<uint32_t>(), req.at("mtu").get<uint16_t>()))
            throw std::invalid_argument("phone not connected");
    } else if (cmd == "suppress_disconnection_complete") {
        // "count" defaults to 1.
        sim.SuppressDisconnectionComplete(req.value("count", 1));
    } else {
        return HandlePeerGattControl(sim, cmd, req, r);
    }
    return true;
}

} // namespace bluetopia_sim
