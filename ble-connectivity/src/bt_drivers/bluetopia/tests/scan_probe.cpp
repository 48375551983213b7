// A small program linked with the driver and the simulated stack, driven by
// lines on stdin ("create <cfg-json>", "start <phys> <active>", "stop",
// "reset", "destroy", "service <uuid> <enabled>", "char <service> <uuid>
// <properties> <permissions>", "adv_create", "adv_data <n> <adv-hex|-|none>
// <rsp-hex|-|none>", "adv_start <n> <phy> <interval>", "adv_stop <n>", "quit"),
// printing what the driver reports on
// stdout.
// The end-to-end test drives the simulation from outside through its control
// socket while this program runs.
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bt_drivers/bluetopia/bluetopia.h"

namespace {

std::mutex out_mu;

void Print(const std::string& line)
{
    std::lock_guard<std::mutex> lk(out_mu);
    std::cout << line << std::endl;
}

void LogCb(int level, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Print("log " + std::to_string(level) + " " + buf);
}

void StatusCb(QorvBle_s*, QorvBle_status_e s)
{
    Print("status " + std::to_string(int(s)));
}

void ResultCb(QorvBle_s*, const QorvBleScn_result_t* r)
{
    char addr[32];
    std::snprintf(addr, sizeof addr, "%02X:%02X:%02X:%02X:%02X:%02X", r->addr.addr[0], r->addr.addr[1],
                  r->addr.addr[2], r->addr.addr[3], r->addr.addr[4], r->addr.addr[5]);
    std::string hex;
    for (uint32_t i = 0; i < r->data_len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", r->data[i]);
        hex += b;
    }
    Print(std::string("result ") + addr + " " + std::to_string(int(r->phy)) + " " + std::to_string(int(r->rssi)) +
          " " + std::to_string(int(r->type)) + " " + (hex.empty() ? "-" : hex));
}

// "-" is an empty buffer, "none" no buffer at all.
bool ParseBuf(const std::string& text, std::vector<uint8_t>* bytes)
{
    if (text == "none") return false;
    if (text == "-") return true;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes->push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return true;
}

} // namespace

int main()
{
    QorvBt_t bt = BluetopiaBt_get();
    QorvBle_s* ble = nullptr;
    std::vector<QorvBleAdv_s*> advs;
    auto adv_at = [&advs](size_t n) { return n < advs.size() ? advs[n] : nullptr; };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "create") {
            std::string cfg;
            std::getline(in >> std::ws, cfg);
            QorvBle_cfg_t c{LogCb, StatusCb, nullptr, cfg.c_str(), nullptr};
            ble = bt.ble_create(&c);
            Print(std::string("created ") + (ble ? "1" : "0"));
        } else if (cmd == "start") {
            unsigned phys = 0, active = 0;
            in >> phys >> active;
            QorvBleScn_cfg_t c{ResultCb, phys, active};
            Print("start " + std::to_string(bt.scn_start(ble, &c)));
        } else if (cmd == "stop") {
            Print("stop " + std::to_string(bt.scn_stop(ble)));
        } else if (cmd == "reset") {
            Print("reset " + std::to_string(bt.ble_reset(ble)));
        } else if (cmd == "destroy") {
            Print("destroy " + std::to_string(bt.ble_destroy(ble)));
            ble = nullptr;
        } else if (cmd == "service") {
            std::string uuid;
            unsigned enabled = 1;
            in >> uuid >> enabled;
            uint32_t h = 0;
            int r = bt.gatts_service_add(ble, uuid.c_str(), uint8_t(enabled), &h);
            Print("service " + std::to_string(r) + " " + std::to_string(h));
        } else if (cmd == "char") {
            std::string uuid;
            unsigned service = 0, props = 0, perms = 0;
            in >> service >> uuid >> props >> perms;
            uint32_t h = 0;
            int r = bt.gatts_char_add(ble, uuid.c_str(), uint8_t(props), uint8_t(perms), service, &h);
            Print("char " + std::to_string(r) + " " + std::to_string(h));
        } else if (cmd == "adv_create") {
            advs.push_back(bt.adv_create(ble));
            Print("adv_create " + std::to_string(advs.back() ? int(advs.size() - 1) : -1));
        } else if (cmd == "adv_data") {
            size_t n = 0;
            std::string a, r;
            in >> n >> a >> r;
            std::vector<uint8_t> ab, rb;
            bool has_a = ParseBuf(a, &ab), has_r = ParseBuf(r, &rb);
            QorvBle_buf_t abuf{uint32_t(ab.size()), ab.data()}, rbuf{uint32_t(rb.size()), rb.data()};
            QorvBleAdv_data_t d{has_a ? &abuf : nullptr, has_r ? &rbuf : nullptr};
            Print("adv_data " + std::to_string(bt.adv_data_set(adv_at(n), &d)));
        } else if (cmd == "adv_start") {
            size_t n = 0;
            unsigned phy = 0, interval = 100;
            in >> n >> phy >> interval;
            QorvBleAdv_params_t p{nullptr, QorvBleAdv_phy_e(phy), 7, 0, uint16_t(interval)};
            Print("adv_start " + std::to_string(bt.adv_start(adv_at(n), &p, nullptr)));
        } else if (cmd == "adv_stop") {
            size_t n = 0;
            in >> n;
            Print("adv_stop " + std::to_string(bt.adv_stop(adv_at(n))));
        } else if (cmd == "quit") {
            break;
        }
    }
    if (ble) bt.ble_destroy(ble);
    return 0;
}
