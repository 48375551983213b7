// JSON-lines control socket of the simulated host stack.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "bluetopia_sim/control.h"
#include "control_json.h"
#include "sim_impl.h"

namespace bluetopia_sim {

namespace {

using nlohmann::json;

// The match is exact and case-sensitive, so only "1M", "2M" and "CODED" are accepted. Anything
// else throws, and HandleControlLine turns that into an {"ok":false} reply.
uint32_t ParsePhy(const std::string& s)
{
    if (s == "1M") return BTS_LE_PHY_1M;
    if (s == "2M") return BTS_LE_PHY_2M;
    if (s == "CODED") return BTS_LE_PHY_CODED;
    throw std::invalid_argument("bad phy: " + s);
}

// Only keys present in the request overwrite fields, so any absent key keeps the value already in
// `a`. Both callers pass a default-constructed Advertiser, so fields left out of the request carry
// their defaults. A value of the wrong JSON type makes `get` throw, and an unknown kind or PHY
// name throws invalid_argument; either way the request fails as a whole.
void ReadAdvertiser(const json& j, Advertiser& a)
{
    if (j.contains("address")) a.address = ParseAddr(j.at("address").get<std::string>());
    if (j.contains("address_type")) a.address_type = j.at("address_type").get<uint32_t>();
    if (j.contains("kind")) {
        // The table is built once on first use and shared by every later call.
        static const std::map<std::string, AdvKind> kinds{{"ADV_IND", AdvKind::AdvInd},
                                                          {"ADV_DIRECT_IND", AdvKind::AdvDirectInd},
                                                          {"ADV_SCAN_IND", AdvKind::AdvScanInd},
                                                          {"ADV_NONCONN_IND", AdvKind::AdvNonconnInd},
                                                          {"EXTENDED", AdvKind::Extended}};
        auto it = kinds.find(j.at("kind").get<std::string>());
        if (it == kinds.end()) throw std::invalid_argument("bad kind");
        a.kind = it->second;
    }
    if (j.contains("connectable")) a.connectable = j.at("connectable").get<bool>();
    if (j.contains("scannable")) a.scannable = j.at("scannable").get<bool>();
    if (j.contains("primary_phy")) a.primary_phy = ParsePhy(j.at("primary_phy").get<std::string>());
    if (j.contains("secondary_phy")) a.secondary_phy = ParsePhy(j.at("secondary_phy").get<std::string>());
    if (j.contains("sid")) a.sid = j.at("sid").get<uint8_t>();
    if (j.contains("rssi")) a.rssi = j.at("rssi").get<int8_t>();
    if (j.contains("adv_data")) a.adv_data = FromHex(j.at("adv_data").get<std::string>());
    if (j.contains("scan_rsp")) a.scan_rsp = FromHex(j.at("scan_rsp").get<std::string>());
    if (j.contains("interval_ms")) a.interval_ms = j.at("interval_ms").get<uint32_t>();
}

// The "controller" and "get_controller" replies both use this shape, so a client reads the same
// keys from either.
json ControllerJson(const Controller& c)
{
    return json{{"public_address", AddrText(c.public_address)},
                {"hci_version", c.hci_version},
                {"version_status", c.version_status},
                {"le_features", c.le_features},
                {"features_status", c.features_status},
                {"rf_compensation_status", c.rf_compensation_status},
                {"adv_sets", c.adv_sets},
                {"acl_queue_depth", c.acl_queue_depth},
                {"gatt_queue_depth", c.gatt_queue_depth}};
}

// Each request is dispatched on its "cmd" string, and the reply starts as {"ok":true} with extra
// keys added per command. A missing "cmd" or a bad argument throws out of here, and
// HandleControlLine reports it. Commands not matched here go to HandleGattControl, which in turn
// hands on to HandleConnControl and then HandlePeerGattControl.
json Handle(Sim& sim, const json& req)
{
    const std::string cmd = req.at("cmd").get<std::string>();
    json r{{"ok", true}};
    if (cmd == "reset") {
        sim.Reset();
    } else if (cmd == "controller") {
        // This is a read-modify-write on the current controller, so a request changes only the
        // keys it names and the rest keep their present values.
        Controller c = sim.GetController();
        if (req.contains("public_address")) c.public_address = ParseAddr(req.at("public_address").get<std::string>());
        if (req.contains("hci_version")) c.hci_version = req.at("hci_version").get<uint8_t>();
        if (req.contains("version_status")) c.version_status = req.at("version_status").get<uint8_t>();
        if (req.contains("le_features")) c.le_features = req.at("le_features").get<std::array<uint8_t, 8>>();
        // This runs after "le_features", so it wins over a mask given in the same request. It
        // touches only bit 0x10 of byte 1; for example, byte 1 of 0x00 with "extended":true
        // becomes 0x10.
        if (req.contains("extended")) {
            if (req.at("extended").get<bool>()) c.le_features[1] |= 0x10;
            else c.le_features[1] &= uint8_t(~0x10);
        }
        if (req.contains("features_status")) c.features_status = req.at("features_status").get<uint8_t>();
        if (req.contains("rf_compensation_status"))
            c.rf_compensation_status = req.at("rf_compensation_status").get<uint8_t>();
        if (req.contains("adv_sets")) c.adv_sets = req.at("adv_sets").get<uint32_t>();
        if (req.contains("acl_queue_depth")) c.acl_queue_depth = req.at("acl_queue_depth").get<uint32_t>();
        if (req.contains("gatt_queue_depth")) c.gatt_queue_depth = req.at("gatt_queue_depth").get<uint32_t>();
        // The reply echoes `c` as it was set here rather than reading it back from the sim.
        sim.SetController(c);
        r["controller"] = ControllerJson(c);
    } else if (cmd == "get_controller") {
        r["controller"] = ControllerJson(sim.GetController());
    } else if (cmd == "fail") {
        // "op" and "result" are required, and "count" defaults to 1.
        sim.FailNext(req.at("op").get<std::string>(), req.at("result").get<int>(), req.value("count", 1));
    } else if (cmd == "clear_failures") {
        sim.ClearFailures();
    } else if (cmd == "kill") {
        sim.Kill();
    } else if (cmd == "deliver_locked") {
        sim.DeliverEventsLocked(req.at("locked").get<bool>());
    } else if (cmd == "clock") {
        sim.UseManualClock(req.at("manual").get<bool>());
    } else if (cmd == "advance") {
        sim.Advance(req.at("ms").get<uint64_t>());
        // The reply carries the clock after the advance, so a client needs no separate "now" call.
        r["ms"] = sim.NowMs();
    } else if (cmd == "now") {
        r["ms"] = sim.NowMs();
    } else if (cmd == "add_advertiser") {
        Advertiser a;
        ReadAdvertiser(req, a);
        r["id"] = sim.AddAdvertiser(a);
    } else if (cmd == "update_advertiser") {
        Advertiser a;
        ReadAdvertiser(req, a);
        // The Advertiser starts from defaults, not from the one stored under this id, so fields
        // the request omits are passed at their default values.
        sim.UpdateAdvertiser(req.at("id").get<uint32_t>(), a);
    } else if (cmd == "remove_advertiser") {
        sim.RemoveAdvertiser(req.at("id").get<uint32_t>());
    } else if (cmd == "emit") {
        static const std::map<std::string, Sim::Packets> packets{
            {"all", Sim::Packets::All},
            {"advertisement", Sim::Packets::AdvertisementOnly},
            {"scan_response", Sim::Packets::ScanResponseOnly}};
        // When "packets" is absent it defaults to "all"; any name outside the table is rejected.
        auto p = packets.find(req.value("packets", std::string("all")));
        if (p == packets.end()) throw std::invalid_argument("bad packets");
        sim.Emit(req.at("id").get<uint32_t>(), p->second);
    } else if (cmd == "trace") {
        json t = json::array();
        for (const auto& e : sim.Trace()) t.push_back({{"op", e.op}, {"args", e.args}, {"result", e.result}});
        r["trace"] = t;
    } else if (cmd == "clear_trace") {
        sim.ClearTrace();
    } else if (cmd == "state") {
        json stacks = json::array();
        for (const auto& s : sim.Stacks()) {
            json ext = json::array();
            for (const auto& p : s.scan.ext_phys)
                ext.push_back({{"phy", p.phy}, {"scan_type", p.scan_type}, {"interval", p.interval},
                               {"window", p.window}});
            stacks.push_back({{"stack_id", s.stack_id},
                              {"open", s.open},
                              {"hci_log_path", s.hci_log_path ? json(*s.hci_log_path) : json(nullptr)},
                              {"rf_tx", s.rf_tx},
                              {"rf_rx", s.rf_rx},
                              {"default_phys", {{"tx", s.default_tx_phys}, {"rx", s.default_rx_phys}}},
                              {"default_data_length", {{"octets", s.default_tx_octets}, {"time", s.default_tx_time}}},
                              {"timers", s.timers},
                              {"scan",
                               {{"enabled", s.scan.enabled},
                                {"extended", s.scan.extended},
                                {"scan_type", s.scan.scan_type},
                                {"filter_duplicates", s.scan.filter_duplicates},
                                {"ext_phys", ext}}}});
        }
        r["stacks"] = stacks;
        r["initialize_count"] = sim.InitializeCount();
        // When no transport has been recorded, "transport" is null. The optional names become null
        // the same way.
        if (auto t = sim.LastTransport()) {
            auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
            r["transport"] = {{"kind", t->kind},         {"size", t->size},
                              {"port", t->port},         {"baud_rate", t->baud_rate},
                              {"protocol", t->protocol}, {"driver_type", t->driver_type},
                              {"init_delay", t->init_delay}, {"flags", t->flags},
                              {"device_name", opt(t->device_name)}, {"hci_name", opt(t->hci_name)},
                              {"acl_name", opt(t->acl_name)}, {"sco_name", opt(t->sco_name)}};
        } else {
            r["transport"] = nullptr;
        }
    } else if (!HandleGattControl(sim, cmd, req, r)) {
        // This is reached only after the whole handler chain has declined the command.
        throw std::invalid_argument("unknown cmd: " + cmd);
    }
    return r;
}

} // namespace

// Any std::exception is turned into {"ok":false,"error":...}: malformed JSON, a non-object, a
// missing key, a wrong type or invalid_argument from a handler. A bad line therefore never ends
// the connection. The reply carries no newline; Run appends it.
std::string HandleControlLine(Sim& sim, const std::string& line)
{
    try {
        json req = json::parse(line);
        if (!req.is_object()) throw std::invalid_argument("request is not an object");
        return Handle(sim, req).dump();
    } catch (const std::exception& e) {
        return json{{"ok", false}, {"error", e.what()}}.dump();
    }
}

std::unique_ptr<ControlServer> ControlServer::Start(Sim& sim, const std::string& path)
{
    sockaddr_un addr{};
    // The path plus its terminating NUL must fit in sun_path; the `>=` test reserves that byte,
    // which the memcpy below copies with `size() + 1`.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // If either step fails, the socket is closed and the caller gets nullptr, the same as for a
    // bad path or a failed socket().
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<ControlServer>(sim, path, fd);
}

// If pipe2 fails, both ends are set to -1. Wake then does nothing, and poll ignores the negative
// descriptor in Run.
ControlServer::ControlServer(Sim& sim, const std::string& path, int fd) : sim_(sim), path_(path), listen_fd_(fd)
{
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // The thread starts last, once every member it reads is set.
    thread_ = std::thread([this] { Run(); });
}

// The thread is stopped and joined before any descriptor is closed, so Run never polls or accepts
// on a closed fd. Run itself drops every client, which ends their streams, before it returns.
ControlServer::~ControlServer()
{
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    ::unlink(path_.c_str());
}

void ControlServer::Wake()
{
    // The byte's value does not matter: Run only needs the read end to become readable. The pipe
    // is non-blocking, so a full pipe makes the write fail instead of blocking, and a full pipe is
    // already readable.
    if (wake_[1] < 0) return;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
}

namespace {

// A client that stops reading its stream loses it rather than grow us.
constexpr size_t kMaxStreamBacklog = 64u << 20;

// Sends what the socket takes now; false when the stream cannot go on.
bool SendPending(ControlServer::EventStream& s)
{
    // `off` counts the bytes sent in this call. The sent prefix is erased once, at the end, rather
    // than after every send. The caller must hold `s.mu`.
    size_t off = 0;
    while (off < s.pending.size()) {
        ssize_t w = ::send(s.fd, s.pending.data() + off, s.pending.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            off += size_t(w);
            continue;
        }
        // EINTR retries. EAGAIN keeps the unsent rest for a later POLLOUT. A zero return or any
        // other error ends the stream.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    s.pending.erase(0, off);
    // A backlog above 64 MiB (67,108,864 bytes) also counts as failure, so a client that stops
    // reading gets its stream marked broken and is dropped.
    return s.pending.size() <= kMaxStreamBacklog;
}

} // namespace

// Returns the reply line, or an empty string once a stream is running. A line that only contains
// the text "phone_stream" inside some other command is handled as an ordinary request.
std::string ControlServer::StartStream(Client& c, const std::string& line)
{
    uint32_t phone = 0;
    try {
        json req = json::parse(line);
        if (!req.is_object() || req.value("cmd", std::string()) != "phone_stream") return HandleControlLine(sim_, line);
        phone = req.at("phone").get<uint32_t>();
    } catch (const std::exception& e) {
        return json{{"ok", false}, {"error", e.what()}}.dump();
    }
    // A second "phone_stream" on the same connection first detaches the old phone's sink, so at
    // most one stream feeds a client.
    if (c.stream) EndStream(c);
    // The stream is shared between the sink and the Client, so whichever lets go last frees it.
    auto stream = std::make_shared<EventStream>();
    // The answer goes first; the events follow it on the same connection.
    stream->pending = json{{"ok", true}}.dump() + "\n";
    stream->fd = c.fd;
    // The sim calls the sink on its own thread, so every access to the stream goes through
    // `stream->mu`. Once EndStream sets `fd` to -1, a late call returns without touching the
    // socket.
    bool ok = sim_.StreamPhoneEvents(phone, [this, stream](const std::vector<PhoneEvent>& events) {
        std::lock_guard<std::mutex> lk(stream->mu);
        if (stream->fd < 0 || stream->broken) return;
        // When something is already queued, the sink only appends and leaves sending to Run, which
        // polls for POLLOUT while anything is pending. Because `pending` starts with the "ok"
        // line, events that arrive before Run's first flush are only queued.
        const bool waiting = !stream->pending.empty();
        AppendEventsLine(stream->pending, events);
        // Behind an earlier line the control thread sends, once there is room.
        if (waiting) return;
        if (!SendPending(*stream)) stream->broken = true;
        // Run is woken so it re-polls: it drops a broken stream, or it adds POLLOUT for what is
        // still queued.
        if (stream->broken || !stream->pending.empty()) Wake();
    });
    // On failure `c.stream` stays empty, so the client remains in request mode. A stream it had
    // before was already ended at the call above.
    if (!ok) return json{{"ok", false}, {"error", "no such phone"}}.dump();
    c.phone = phone;
    c.stream = stream;
    // The "ok" line, and the events the phone held, go out from the loop.
    return std::string();
}

// `c.stream` must be non-null, since it is dereferenced below. The sink is detached first, then
// `fd` is cleared under the lock, so no sink call can be writing to the socket when the caller
// closes it.
void ControlServer::EndStream(Client& c)
{
    // Once this returns no sink runs any more: the socket can go.
    sim_.StreamPhoneEvents(c.phone, nullptr);
    // The sink held the other reference: the stream goes once this scope
    // has let go of its mutex.
    std::shared_ptr<EventStream> ended = std::move(c.stream);
    std::lock_guard<std::mutex> lk(ended->mu);
    ended->fd = -1;
}

void ControlServer::Run()
{
    NameThisThread("bts-control");
    std::vector<Client> clients;
    // Ending the stream before close keeps a sink from writing to a closed or reused descriptor.
    // Setting `fd` to -1 marks the client for erasure after the pass, so indices into `fds` stay
    // aligned with `clients` until then.
    auto drop = [this](Client& c) {
        if (c.stream) EndStream(c);
        ::close(c.fd);
        c.fd = -1;
    };
    while (!stop_) {
        // Slot 0 is the wake pipe, slot 1 the listener, and slot i+2 is client i. The list is
        // rebuilt every pass to match `clients`.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (auto& c : clients) {
            short events = POLLIN;
            if (c.stream) {
                std::lock_guard<std::mutex> lk(c.stream->mu);
                // POLLOUT is asked for only while bytes are queued; otherwise a writable socket
                // would make poll return at once on every pass.
                if (!c.stream->pending.empty()) events |= POLLOUT;
            }
            fds.push_back({c.fd, events, 0});
        }
        // There is no timeout, so only the wake pipe, a new connection or client activity ends the
        // wait. Any error other than EINTR ends the loop, and the clients are dropped below.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            char buf[64];
            // The pipe is drained fully so it does not stay readable and spin the loop.
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
            if (stop_) break;
        }
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The fields are the fd, an empty input buffer, phone 0 and no stream. A client
            // accepted here has no slot in `fds`, so the loop below does not visit it until the
            // next pass.
            if (c >= 0) clients.push_back(Client{c, {}, 0, nullptr});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            // Client i is in slot i+2; this pairing holds because nothing is erased from `clients`
            // until after the loop.
            Client& c = clients[i - 2];
            if (c.stream) {
                bool broken;
                {
                    std::lock_guard<std::mutex> lk(c.stream->mu);
                    // A flush is tried for every streaming client on each pass, whatever poll
                    // reported. This is safe because SendPending never blocks.
                    if (!c.stream->broken && !c.stream->pending.empty() && !SendPending(*c.stream))
                        c.stream->broken = true;
                    broken = c.stream->broken;
                }
                if (broken) {
                    drop(c);
                    continue;
                }
            }
            // POLLHUP and POLLERR are included so that a closed or failed peer is read, returns
            // zero or an error, and is dropped.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            // A streaming client is still read so that its EOF is seen; the bytes themselves are
            // discarded below.
            ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n <= 0) {
                drop(c);
                continue;
            }
            // A stream carries events only: what its client sends is not read.
            if (c.stream) continue;
            c.in.append(buf, size_t(n));
            // A client that never ends its line gets cut off rather than grow us.
            if (c.in.size() > (1u << 20)) {
                drop(c);
                continue;
            }
            size_t pos;
            // The loop stops once a line starts a stream. Lines still buffered in `c.in` after
            // that are never handled, because a streaming client's input is not parsed.
            while (!c.stream && (pos = c.in.find('\n')) != std::string::npos) {
                std::string line = c.in.substr(0, pos);
                c.in.erase(0, pos + 1);
                // Only a request naming the verb is parsed a second time.
                std::string reply = line.find("\"phone_stream\"") != std::string::npos ? StartStream(c, line)
                                                                                       : HandleControlLine(sim_, line);
                // An empty reply comes only from a started stream, whose "ok" line goes out
                // through the stream's queue instead.
                if (reply.empty()) break;
                reply += "\n";
                size_t off = 0;
                while (off < reply.size()) {
                    // The socket was accepted without O_NONBLOCK, so this send waits until the
                    // client takes the reply. On an error, the rest of the reply is dropped.
                    ssize_t w = ::send(c.fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += size_t(w);
                }
            }
        }
        // Clients dropped during the pass, marked by an fd of -1, are removed only here.
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                      clients.end());
    }
    // On exit every remaining client is dropped, which detaches its sink before the socket closes.
    for (auto& c : clients) drop(c);
}

} // namespace bluetopia_sim
