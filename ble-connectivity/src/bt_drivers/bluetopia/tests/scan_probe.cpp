// A small program linked with the driver and the simulated stack, driven by
// lines on stdin ("create <cfg-json>", "start <phys> <active>", "stop",
// "reset", "destroy", "service <uuid> <enabled>", "char <service> <uuid>
// <properties> <permissions>", "adv_create", "adv_data <n> <adv-hex|-|none>
// <rsp-hex|-|none>", "adv_start <n> <phy> <interval> [<conn>]", "adv_stop <n>",
// "create_served <cfg-json>" (with GATT request callbacks), "conn_create",
// "conn_open <n> <addr> <phy>", "conn_close <n>", "conn_destroy <n>",
// "conn_phy <n> <phy>", "conn_phy_get <n>", "conn_params <n> <max> <min>
// <latency> <timeout>", "conn_params_get <n>",
// "write_rsp <n> <handle> <status>", "read_rsp <n> <handle> <status> <hex|->",
// "notify <n> <handle> <hex> <indicate>", "quit"), printing what the driver
// reports on stdout.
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

// Serialises whole output lines, because log, status, scan and connection callbacks can run on
// driver threads while main prints its own replies.
std::mutex out_mu;

void Print(const std::string& line)
{
    std::lock_guard<std::mutex> lk(out_mu);
    // endl flushes, so a process reading the pipe sees each reply or event as soon as it is
    // printed.
    std::cout << line << std::endl;
}

void LogCb(int level, const char* fmt, ...)
{
    // vsnprintf truncates a longer message to 1023 characters plus the terminator, so an oversized
    // log never overruns buf.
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

// Prints one line per report: address bytes in index order, PHY, RSSI, packet type, then the
// payload in hex, or "-" when it is empty.
void ResultCb(QorvBle_s*, const QorvBleScn_result_t* r)
{
    char addr[32];
    std::snprintf(addr, sizeof addr, "%02X:%02X:%02X:%02X:%02X:%02X", r->addr.addr[0], r->addr.addr[1],
                  r->addr.addr[2], r->addr.addr[3], r->addr.addr[4], r->addr.addr[5]);
    std::string hex;
    // The payload is copied into a string before the callback returns, because the report data is
    // only valid during the callback.
    for (uint32_t i = 0; i < r->data_len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", r->data[i]);
        hex += b;
    }
    Print(std::string("result ") + addr + " " + std::to_string(int(r->phy)) + " " + std::to_string(int(r->rssi)) +
          " " + std::to_string(int(r->type)) + " " + (hex.empty() ? "-" : hex));
}

// The probe's connection table. A command's <n> is an index into conns, and callbacks look up the
// same table to print that index. Both sides lock conns_mu.
std::mutex conns_mu;
std::vector<QorvBleConn_s*> conns;

// Linear search that returns -1 for a handle that is not in the table, for example after
// conn_destroy has cleared its slot.
int ConnIndex(QorvBleConn_s* c)
{
    std::lock_guard<std::mutex> lk(conns_mu);
    for (size_t i = 0; i < conns.size(); ++i)
        if (conns[i] == c) return int(i);
    return -1;
}

// An index past the end gives null, and that null is handed to the driver as the command's
// connection.
QorvBleConn_s* ConnAt(size_t n)
{
    std::lock_guard<std::mutex> lk(conns_mu);
    return n < conns.size() ? conns[n] : nullptr;
}

// Same hex format as ResultCb, but returns "-" for an empty buffer, so the output line keeps a
// fixed number of fields.
std::string Hex(const uint8_t* data, uint32_t len)
{
    std::string hex;
    for (uint32_t i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", data[i]);
        hex += b;
    }
    return hex.empty() ? "-" : hex;
}

void Opened(QorvBleConn_s* c, uint16_t mtu)
{
    Print("opened " + std::to_string(ConnIndex(c)) + " " + std::to_string(mtu));
}
void Closed(QorvBleConn_s* c)
{
    Print("closed " + std::to_string(ConnIndex(c)));
}
void MtuChanged(QorvBleConn_s* c, uint16_t mtu)
{
    Print("mtu " + std::to_string(ConnIndex(c)) + " " + std::to_string(mtu));
}
void PhyChanged(QorvBleConn_s* c, QorvBleConn_phy_e phy)
{
    Print("phy " + std::to_string(ConnIndex(c)) + " " + std::to_string(int(phy)));
}
std::string ParamsText(const QorvBleConn_params_t& p)
{
    return std::to_string(p.max_interval) + " " + std::to_string(p.min_interval) + " " + std::to_string(p.latency) +
           " " + std::to_string(p.timeout);
}
void ParamsChanged(QorvBleConn_s* c, QorvBleConn_params_t p)
{
    Print("params " + std::to_string(ConnIndex(c)) + " " + ParamsText(p));
}
// Only opened, closed, MTU, PHY and parameter changes are wired to printers; the last three slots
// are left null.
const QorvBleConn_cbs_t kConnCbs{Opened, Closed, MtuChanged, PhyChanged, ParamsChanged, nullptr, nullptr, nullptr};

void CharRead(QorvBleConn_s* c, uint32_t handle, uint32_t offset)
{
    Print("read " + std::to_string(ConnIndex(c)) + " " + std::to_string(handle) + " " + std::to_string(offset));
}
void CharWrite(QorvBleConn_s* c, uint32_t handle, bool rsp, uint32_t offset, uint32_t len, const uint8_t* value)
{
    Print("write " + std::to_string(ConnIndex(c)) + " " + std::to_string(handle) + " " + (rsp ? "1" : "0") + " " +
          std::to_string(offset) + " " + Hex(value, len));
}
// Descriptor reads are printed exactly like characteristic reads, so the output does not tell the
// two apart.
void DescRead(QorvBleConn_s* c, uint32_t handle, uint32_t offset)
{
    CharRead(c, handle, offset);
}
// Descriptor writes are printed as "write" with the response flag forced to 1.
void DescWrite(QorvBleConn_s* c, uint32_t handle, uint32_t offset, uint32_t len, const uint8_t* value)
{
    CharWrite(c, handle, true, offset, len, value);
}
// Handed to ble_create only by create_served; plain create passes null instead.
const QorvBleGatts_cbs_t kGattsCbs{CharRead, DescRead, CharWrite, DescWrite};

void Notified(QorvBleConn_s* c, uint32_t handle, uint32_t result, void*)
{
    Print("notified " + std::to_string(ConnIndex(c)) + " " + std::to_string(handle) + " " + std::to_string(result));
}

// "-" is an empty buffer, "none" no buffer at all.
bool ParseBuf(const std::string& text, std::vector<uint8_t>* bytes)
{
    // "none" returns false and leaves bytes empty; "-" returns true with bytes empty. Otherwise
    // each pair of hex digits becomes one byte, e.g. "0a1b" gives {0x0a, 0x1b}. A trailing odd
    // digit is dropped, and a non-hex pair makes stoul throw.
    if (text == "none") return false;
    if (text == "-") return true;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes->push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return true;
}

} // namespace

int main()
{
    // The driver's table of entry points; every command below goes through it.
    QorvBt_t bt = BluetopiaBt_get();
    QorvBle_s* ble = nullptr;
    std::vector<QorvBleAdv_s*> advs;
    // Out-of-range advertiser indices yield null, the same way ConnAt does for connections.
    auto adv_at = [&advs](size_t n) { return n < advs.size() ? advs[n] : nullptr; };
    std::string line;
    // Reads one command per line until stdin ends or "quit" arrives, and ignores unknown commands.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "create" || cmd == "create_served") {
            std::string cfg;
            // Takes the rest of the line after the leading spaces, so the JSON may itself contain
            // spaces.
            std::getline(in >> std::ws, cfg);
            // cfg.c_str() stays valid only until this branch ends, so the driver has to take what
            // it needs from it during ble_create.
            QorvBle_cfg_t c{LogCb, StatusCb, cmd == "create" ? nullptr : &kGattsCbs, cfg.c_str(), nullptr};
            ble = bt.ble_create(&c);
            Print(std::string("created ") + (ble ? "1" : "0"));
        } else if (cmd == "start") {
            // When tokens are missing at the end of the line, extraction stops at end of input and
            // these defaults stay in place. The same holds for the other commands' defaults.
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
            // Cleared whatever destroy returned, so the exit path does not destroy this handle a
            // second time.
            ble = nullptr;
        } else if (cmd == "service") {
            std::string uuid;
            unsigned enabled = 1;
            in >> uuid >> enabled;
            uint32_t h = 0;
            // h starts at 0, so the printed handle is 0 whenever the driver does not write one.
            int r = bt.gatts_service_add(ble, uuid.c_str(), uint8_t(enabled), &h);
            Print("service " + std::to_string(r) + " " + std::to_string(h));
        } else if (cmd == "char") {
            std::string uuid;
            unsigned service = 0, props = 0, perms = 0;
            in >> service >> uuid >> props >> perms;
            uint32_t h = 0;
            // The numbers are narrowed to uint8_t, so 256 would pass as 0.
            int r = bt.gatts_char_add(ble, uuid.c_str(), uint8_t(props), uint8_t(perms), service, &h);
            Print("char " + std::to_string(r) + " " + std::to_string(h));
        } else if (cmd == "adv_create") {
            // A failed create is pushed as null too, so a failure still takes up an index. If the
            // first create fails, the next successful one is reported as 1.
            advs.push_back(bt.adv_create(ble));
            Print("adv_create " + std::to_string(advs.back() ? int(advs.size() - 1) : -1));
        } else if (cmd == "adv_data") {
            size_t n = 0;
            std::string a, r;
            in >> n >> a >> r;
            std::vector<uint8_t> ab, rb;
            bool has_a = ParseBuf(a, &ab), has_r = ParseBuf(r, &rb);
            // Both buffers point into the vectors, which must outlive the adv_data_set call; an
            // empty vector may give a null data pointer.
            QorvBle_buf_t abuf{uint32_t(ab.size()), ab.data()}, rbuf{uint32_t(rb.size()), rb.data()};
            // "none" turns into a null buffer pointer, which is different from "-", a buffer of
            // length zero.
            QorvBleAdv_data_t d{has_a ? &abuf : nullptr, has_r ? &rbuf : nullptr};
            Print("adv_data " + std::to_string(bt.adv_data_set(adv_at(n), &d)));
        } else if (cmd == "adv_start") {
            size_t n = 0;
            unsigned phy = 0, interval = 100;
            int conn = -1;
            in >> n >> phy >> interval >> conn;
            // The interval is narrowed to uint16_t. The other fields are fixed for every
            // adv_start.
            QorvBleAdv_params_t p{nullptr, QorvBleAdv_phy_e(phy), 7, 0, uint16_t(interval)};
            // A negative or omitted <conn> passes no connection.
            Print("adv_start " + std::to_string(bt.adv_start(adv_at(n), &p, conn >= 0 ? ConnAt(size_t(conn)) : nullptr)));
        } else if (cmd == "adv_stop") {
            size_t n = 0;
            in >> n;
            Print("adv_stop " + std::to_string(bt.adv_stop(adv_at(n))));
        } else if (cmd == "conn_create") {
            QorvBleConn_s* c = bt.conn_create(ble, &kConnCbs);
            // The lock is held while pushing, because callbacks may be searching conns at the same
            // moment. As with advertisers, a null handle still takes up an index.
            std::lock_guard<std::mutex> lk(conns_mu);
            conns.push_back(c);
            Print("conn_create " + std::to_string(c ? int(conns.size() - 1) : -1));
        } else if (cmd == "conn_open") {
            size_t n = 0;
            std::string addr;
            unsigned phy = 1;
            in >> n >> addr >> phy;
            // The address type is always random; only the six bytes come from the command.
            QorvBle_addr_t a{QORV_BLE_ADDR_TYPE_RANDOM, {}};
            unsigned v[6] = {};
            // Fields that sscanf cannot parse stay 0, so "C1:02" gives C1:02:00:00:00:00.
            std::sscanf(addr.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
            for (int i = 0; i < 6; ++i) a.addr[i] = uint8_t(v[i]);
            Print("conn_open " + std::to_string(bt.conn_open(ConnAt(n), &a, QorvBleConn_phy_e(phy))));
        } else if (cmd == "conn_phy") {
            size_t n = 0;
            unsigned phy = 0;
            in >> n >> phy;
            Print("conn_phy " + std::to_string(bt.conn_phy_set(ConnAt(n), QorvBleConn_phy_e(phy))));
        } else if (cmd == "conn_phy_get") {
            size_t n = 0;
            in >> n;
            QorvBleConn_phy_e phy = QORV_BLE_CONN_PHY_UNKNOWN;
            int r = bt.conn_phy_get(ConnAt(n), &phy);
            Print("conn_phy_get " + std::to_string(r) + " " + std::to_string(int(phy)));
        } else if (cmd == "conn_params") {
            size_t n = 0;
            QorvBleConn_params_t p{};
            in >> n >> p.max_interval >> p.min_interval >> p.latency >> p.timeout;
            Print("conn_params " + std::to_string(bt.conn_params_set(ConnAt(n), p)));
        } else if (cmd == "conn_params_get") {
            size_t n = 0;
            in >> n;
            QorvBleConn_params_t p{};
            int r = bt.conn_params_get(ConnAt(n), &p);
            Print("conn_params_get " + std::to_string(r) + " " + ParamsText(p));
        } else if (cmd == "conn_close") {
            size_t n = 0;
            in >> n;
            Print("conn_close " + std::to_string(bt.conn_close(ConnAt(n))));
        } else if (cmd == "conn_destroy") {
            size_t n = 0;
            in >> n;
            QorvBleConn_s* c = ConnAt(n);
            int r = bt.conn_destroy(c);
            // The slot is cleared only when destroy succeeds. Its index stays taken, and any later
            // callback for that handle prints -1.
            if (r == 0) {
                std::lock_guard<std::mutex> lk(conns_mu);
                conns[n] = nullptr;
            }
            Print("conn_destroy " + std::to_string(r));
        } else if (cmd == "write_rsp") {
            size_t n = 0;
            unsigned handle = 0, status = 0;
            in >> n >> handle >> status;
            Print("write_rsp " + std::to_string(bt.gatts_char_value_write_rsp(ConnAt(n), handle, status)));
        } else if (cmd == "read_rsp") {
            size_t n = 0;
            unsigned handle = 0, status = 0;
            std::string hex;
            in >> n >> handle >> status >> hex;
            std::vector<uint8_t> v;
            // The return value is ignored, so "none" and "-" both send an empty value.
            ParseBuf(hex, &v);
            Print("read_rsp " +
                  std::to_string(bt.gatts_char_value_read_rsp(ConnAt(n), handle, status, uint32_t(v.size()), v.data())));
        } else if (cmd == "notify") {
            size_t n = 0;
            unsigned handle = 0, indicate = 0;
            std::string hex;
            in >> n >> handle >> hex >> indicate;
            std::vector<uint8_t> v;
            ParseBuf(hex, &v);
            Print("notify " + std::to_string(bt.gatts_char_value_notify(ConnAt(n), handle, uint32_t(v.size()), v.data(),
                                                                         uint8_t(indicate), Notified, nullptr)));
        } else if (cmd == "quit") {
            break;
        }
    }
    // Destroys a handle still open when input ends or quit arrives, so the driver's threads stop
    // before main returns.
    if (ble) bt.ble_destroy(ble);
    return 0;
}
