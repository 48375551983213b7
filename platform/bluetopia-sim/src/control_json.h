// Value conversions shared by the control socket's request handlers.
#ifndef BLUETOPIA_SIM_CONTROL_JSON_H
#define BLUETOPIA_SIM_CONTROL_JSON_H

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bluetopia_sim/sim.h"

namespace bluetopia_sim {

inline std::vector<uint8_t> FromHex(const std::string& s)
{
    if (s.size() % 2) throw std::invalid_argument("odd hex length");
    std::vector<uint8_t> v;
    for (size_t i = 0; i < s.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw std::invalid_argument("bad hex digit");
        };
        v.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
    }
    return v;
}

inline std::string AddrText(const Address& a)
{
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}

inline Address ParseAddr(const std::string& s)
{
    Address a{};
    unsigned v[6];
    char tail;
    if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        throw std::invalid_argument("bad address: " + s);
    for (int i = 0; i < 6; ++i) a[size_t(i)] = uint8_t(v[i]);
    return a;
}

inline std::string ToHex(const std::vector<uint8_t>& v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Events of a phone as one line of its event stream ("phone_stream"): the
// object the "phone_events" request answers, less "ok", and a newline.
void AppendEventsLine(std::string& out, const std::vector<PhoneEvent>& events);

// The GATT and phone requests (control_gatt.cpp); false for another cmd.
bool HandleGattControl(Sim& sim, const std::string& cmd, const nlohmann::json& req, nlohmann::json& reply);

// The connection requests (control_conn.cpp); false for another cmd.
bool HandleConnControl(Sim& sim, const std::string& cmd, const nlohmann::json& req, nlohmann::json& reply);

// The peripherals' GATT server requests (control_peer_gatt.cpp); false for another cmd.
bool HandlePeerGattControl(Sim& sim, const std::string& cmd, const nlohmann::json& req, nlohmann::json& reply);

} // namespace bluetopia_sim

#endif
