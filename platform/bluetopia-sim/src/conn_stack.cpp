// LE connections through the simulated stack: our create connection towards
// virtual peripherals, phones connecting to our connectable advertising, and
// the end of a link from either side.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "call.h"
#include "sim_impl.h"

using namespace bluetopia_sim::call;
using bluetopia_sim::Address;
using bluetopia_sim::LinkInfo;
using bluetopia_sim::Peripheral;
using bluetopia_sim::PhoneEvent;
using bluetopia_sim::SimPhone;

namespace {

// Status given to the connection complete event that a cancelled initiation produces; Complete
// reports handle 0 for it because the status is nonzero.
constexpr uint8_t kUnknownConnection = BTS_HCI_UNKNOWN_CONNECTION_IDENTIFIER;


// Tests one bit of the second controller LE feature byte. Only the extended create connection call
// checks it, and it does so before validating its arguments.
bool ExtendedSupported()
{
    return I().ctrl.le_features[1] & 0x10;
}

// Tests one bit of the first controller LE feature byte. DataLengthLocked also requires that same
// bit in a peripheral's features, and Read_Remote_Features always sets it for phones.
bool DataLengthSupported()
{
    return I().ctrl.le_features[0] & 0x20;
}

// Builds the connection complete record from a link. Any nonzero status zeroes the handle, so a
// cancelled initiation reports handle 0 whatever the link held.
BTS_Connection_Complete_t Complete(const Impl::Link& l, uint8_t status)
{
    BTS_Connection_Complete_t d{};
    d.status = status;
    d.central = l.info.central ? 1 : 0;
    d.conn_handle = status ? 0 : l.info.conn_handle;
    d.peer_address_type = l.peer_address_type;
    d.peer_address = ToStack(l.info.peer);
    d.interval = l.info.interval;
    d.latency = l.info.latency;
    d.supervision_timeout = l.info.timeout;
    return d;
}

// Copies the record into a shared heap object. The queued callback holds it, so the data outlives
// this caller's frame until the callback has run with data.get().
template <typename D> std::shared_ptr<void> Own(const D& d)
{
    return std::make_shared<D>(d);
}

// Shared by both create calls. It rejects a null peer or callback, a second pending initiation on
// the stack, and a peer this stack is already linked to, all without recording anything. Otherwise
// it records the initiation and completes it at once when a reachable peripheral with that address
// exists and does not wait for the cancel. If not, it stays pending until AddPeripheral,
// SetPeripheralReachable or a cancel resolves it. Either way it returns 0, and the outcome reaches
// the caller only as an event.
int CreateConnection(Call& c, unsigned stack_id, uint32_t peer_type, const BTS_BD_ADDR_t* peer,
                     BTS_GAP_LE_Event_Callback_t cb, void* param, uint8_t phy = BTS_LINK_PHY_1M)
{
    auto& m = I();
    if (!peer || !cb) return c.set(BTS_ERROR_INVALID_PARAMETER);
    if (m.initiating.count(stack_id)) return c.set(BTS_ERROR_INVALID_STATE);
    Address a = FromStack(peer);
    for (const auto& [h, l] : m.links)
        if (l.stack_id == stack_id && l.info.peer == a) return c.set(BTS_ERROR_INVALID_STATE);
    // Must be stored before CompleteInitiationLocked runs, because that method looks the
    // initiation up and erases it.
    m.initiating[stack_id] = Impl::Initiation{a, peer_type, cb, param, phy};
    for (const auto& [id, p] : m.peripherals) {
        if (p.address == a && p.reachable && !p.connect_at_cancel) {
            m.CompleteInitiationLocked(stack_id, id);
            // Only the first matching peripheral connects. The initiation is gone after
            // completion, so a second match would find nothing anyway.
            break;
        }
    }
    return 0;
}

// Linear search for the first link of this stack to the peer. Callers have already rejected a null
// peer, since FromStack dereferences it.
Impl::Link* FindLink(unsigned stack_id, const BTS_BD_ADDR_t* peer)
{
    Address a = FromStack(peer);
    for (auto& [h, l] : I().links)
        if (l.stack_id == stack_id && l.info.peer == a) return &l;
    return nullptr;
}

// Pops one scripted status per procedure; an empty queue means success. A queue holding a nonzero
// status and then 0 fails the next procedure with that status, and the one after it and every
// later one succeeds.
uint8_t NextStatus(std::deque<uint8_t>& scripted)
{
    if (scripted.empty()) return 0;
    uint8_t s = scripted.front();
    scripted.pop_front();
    return s;
}

// An event record of the link, with its handle and peer.
template <typename D> D Addressed(const Impl::Link& l)
{
    // Value-initialised, so every field the caller does not set is zero.
    D d{};
    d.conn_handle = l.info.conn_handle;
    d.peer_address = ToStack(l.info.peer);
    return d;
}

// The link takes new parameters (status 0) and its user hears the outcome.
void UpdateLocked(Impl::Link& l, uint8_t status, const BTS_Connection_Values_t& v)
{
    // On success the link takes interval_max as its interval. On failure it keeps its old values,
    // yet the event below still goes out carrying them along with the status.
    if (status == 0) {
        l.info.interval = v.interval_max;
        l.info.latency = v.latency;
        l.info.timeout = v.supervision_timeout;
    }
    auto d = Addressed<BTS_Connection_Update_Complete_t>(l);
    d.status = status;
    d.interval = l.info.interval;
    d.latency = l.info.latency;
    d.supervision_timeout = l.info.timeout;
    I().LinkEventLocked(l, BTS_ET_LE_CONNECTION_UPDATE_COMPLETE, Own(d), sizeof d);
}

// Reports the link's current PHYs, so callers must update them before calling this.
void PhyEventLocked(const Impl::Link& l, uint8_t status)
{
    auto d = Addressed<BTS_PHY_Update_Complete_t>(l);
    d.status = status;
    d.tx_phy = l.info.tx_phy;
    d.rx_phy = l.info.rx_phy;
    I().LinkEventLocked(l, BTS_ET_LE_PHY_UPDATE_COMPLETE, Own(d), sizeof d);
}

// PHY masks (BTS_LE_PHY_MASK_*) a side supports: ours from the controller's
// LE features, a peripheral's from its own, a phone's as it connected.
uint32_t PhysOf(const std::array<uint8_t, 8>& features)
{
    // 1M is always present; 2M and coded each follow one bit of the second feature byte. For
    // example, a second byte of 0x09 gives all three masks and 0x00 gives 1M alone.
    return BTS_LE_PHY_MASK_1M | ((features[1] & 0x01) ? BTS_LE_PHY_MASK_2M : 0u) |
           ((features[1] & 0x08) ? BTS_LE_PHY_MASK_CODED : 0u);
}

// A link to a registered peripheral uses that peripheral's features, and a zero peripheral id
// counts as none. Any other link falls back to phone_phys, which PhoneConnect records.
uint32_t PeerPhys(const Impl::Link& l)
{
    auto p = I().peripherals.find(l.info.peripheral);
    if (l.info.peripheral && p != I().peripherals.end()) return PhysOf(p->second.le_features);
    return l.phone_phys;
}

// The fastest PHY of a mask, or `current` when the mask offers none.
uint8_t Pick(uint32_t mask, uint8_t current)
{
    // Preference order is 2M, then 1M, then coded, and the coded S8 bit plays no part. A mask of
    // 1M plus coded gives 1M; an empty intersection keeps the current PHY.
    if (mask & BTS_LE_PHY_MASK_2M) return BTS_LINK_PHY_2M;
    if (mask & BTS_LE_PHY_MASK_1M) return BTS_LINK_PHY_1M;
    if (mask & BTS_LE_PHY_MASK_CODED) return BTS_LINK_PHY_CODED;
    return current;
}

// Text for the trace line only.
std::string ValuesText(const BTS_Connection_Values_t* v)
{
    if (!v) return "null";
    return std::to_string(v->interval_min) + ".." + std::to_string(v->interval_max) + ", " +
           std::to_string(v->latency) + ", " + std::to_string(v->supervision_timeout);
}

} // namespace

extern "C" {

// Each direction must name at least one of 1M, 2M or coded, and no bits beyond those plus coded S8
// are allowed. The result of the procedure is delivered asynchronously as a PHY update event,
// while the call itself returns 0.
int BTS_GAP_LE_Set_PHY(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint32_t tx_phys, uint32_t rx_phys)
{
    Call c("BTS_GAP_LE_Set_PHY", stack_id, Args(stack_id, AddrText(peer), tx_phys, rx_phys));
    if (!c.ok()) return c.result();
    constexpr uint32_t kKnown = BTS_LE_PHY_MASK_1M | BTS_LE_PHY_MASK_2M | BTS_LE_PHY_MASK_CODED;
    if (!peer || !(tx_phys & kKnown) || !(rx_phys & kKnown) ||
        ((tx_phys | rx_phys) & ~(kKnown | BTS_LE_PHY_MASK_CODED_S8)))
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    uint32_t ours = PhysOf(I().ctrl.le_features);
    // True only when none of the requested known PHYs is ours. Because ours always includes 1M,
    // any request containing 1M passes this check. A request for 2M alone on a controller lacking
    // the 2M bit is refused here.
    if (((tx_phys | rx_phys) & kKnown & ~ours) == ((tx_phys | rx_phys) & kKnown))
        return c.set(BTS_ERROR_FEATURE_NOT_AVAILABLE);
    Impl::Link* l = FindLink(stack_id, peer);
    if (!l) return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
    uint32_t peers = PeerPhys(*l);
    // A scripted status is consumed before the remote check. A scripted failure therefore wins
    // over, and takes the place of, the unsupported remote feature status.
    uint8_t status = NextStatus(l->phy_statuses);
    if (status == 0 && !(peers & ~BTS_LE_PHY_MASK_1M)) status = BTS_HCI_UNSUPPORTED_REMOTE_FEATURE;
    if (status == 0) {
        // Each direction picks from the requested, our and the peer's PHYs combined. For example,
        // tx asking 2M plus coded, with ours all three and the peer 1M plus 2M, yields 2M.
        l->info.tx_phy = Pick(tx_phys & ours & peers, l->info.tx_phy);
        l->info.rx_phy = Pick(rx_phys & ours & peers, l->info.rx_phy);
    }
    // The event goes out on failure too, carrying the unchanged PHYs.
    PhyEventLocked(*l, status);
    return 0;
}

// Answers synchronously from the stored link state; no event is raised.
int BTS_GAP_LE_Read_PHY(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint8_t* tx_phy, uint8_t* rx_phy)
{
    Call c("BTS_GAP_LE_Read_PHY", stack_id, Args(stack_id, AddrText(peer)));
    if (!c.ok()) return c.result();
    if (!peer || !tx_phy || !rx_phy) return c.set(BTS_ERROR_INVALID_PARAMETER);
    Impl::Link* l = FindLink(stack_id, peer);
    if (!l) return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
    *tx_phy = l->info.tx_phy;
    *rx_phy = l->info.rx_phy;
    // Appended after the outputs are written, so the trace line recorded when the Call is
    // destroyed shows them.
    c.add_args(" -> " + std::to_string(*tx_phy) + ", " + std::to_string(*rx_phy));
    return 0;
}

// Valid only while a peer request is pending (asking is set by PeerRequestParams), and it clears
// that flag on both accept and reject. A reject raises no event. An accept applies the values
// given here, not the ones the peer asked for, with the next scripted status.
int BTS_GAP_LE_Connection_Parameter_Request_Reply(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint32_t accept,
                                                  const BTS_Connection_Values_t* values, uint16_t min_ce_length,
                                                  uint16_t max_ce_length)
{
    // Values are traced, and below validated, only when accepting.
    Call c("BTS_GAP_LE_Connection_Parameter_Request_Reply", stack_id,
           Args(stack_id, AddrText(peer), accept ? "accept" : "reject", ValuesText(accept ? values : nullptr),
                min_ce_length, max_ce_length));
    if (!c.ok()) return c.result();
    if (!peer || (accept && (!values || values->interval_min > values->interval_max || min_ce_length > max_ce_length)))
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    Impl::Link* l = FindLink(stack_id, peer);
    if (!l) return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
    if (!l->asking) return c.set(BTS_ERROR_INVALID_STATE);
    l->asking = false;
    if (accept) UpdateLocked(*l, NextStatus(l->params_statuses), *values);
    return 0;
}

// Returns the stored values in the controller's units, as set by UpdateLocked or the link's
// defaults.
int BTS_GAP_LE_Query_Connection_Parameters(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint16_t* interval,
                                           uint16_t* latency, uint16_t* supervision_timeout)
{
    Call c("BTS_GAP_LE_Query_Connection_Parameters", stack_id, Args(stack_id, AddrText(peer)));
    if (!c.ok()) return c.result();
    if (!peer || !interval || !latency || !supervision_timeout) return c.set(BTS_ERROR_INVALID_PARAMETER);
    Impl::Link* l = FindLink(stack_id, peer);
    if (!l) return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
    *interval = l->info.interval;
    *latency = l->info.latency;
    *supervision_timeout = l->info.timeout;
    return 0;
}


// The scan window may not exceed the scan interval. The link starts on the 1M PHY, the default of
// CreateConnection.
int BTS_GAP_LE_Create_Connection(unsigned int stack_id, uint32_t scan_interval, uint32_t scan_window,
                                 uint32_t filter_policy, uint32_t peer_address_type, const BTS_BD_ADDR_t* peer,
                                 uint32_t own_address_type, const BTS_Connection_Params_t* params,
                                 BTS_GAP_LE_Event_Callback_t cb, void* param)
{
    Call c("BTS_GAP_LE_Create_Connection", stack_id,
           Args(stack_id, scan_interval, scan_window, filter_policy, peer_address_type, AddrText(peer),
                own_address_type));
    if (!c.ok()) return c.result();
    if (!params || scan_window > scan_interval || params->interval_min > params->interval_max)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    return CreateConnection(c, stack_id, peer_address_type, peer, cb, param);
}

int BTS_GAP_LE_Extended_Create_Connection(unsigned int stack_id, uint32_t filter_policy, uint32_t own_address_type,
                                          uint32_t peer_address_type, const BTS_BD_ADDR_t* peer, uint32_t count,
                                          const BTS_Ext_Connection_Phy_t* phys, BTS_GAP_LE_Event_Callback_t cb,
                                          void* param)
{
    // The trace arguments are built before the Call takes the locks. Up to three PHYs are listed
    // even when the count is invalid.
    TraceArgs args(stack_id, filter_policy, own_address_type, peer_address_type, AddrText(peer), count);
    for (uint32_t i = 0; phys && i < count && i < 3; ++i) args.Add("phy=" + std::to_string(phys[i].phy));
    Call c("BTS_GAP_LE_Extended_Create_Connection", stack_id, std::move(args));
    if (!c.ok()) return c.result();
    if (!ExtendedSupported()) return c.set(BTS_ERROR_FEATURE_NOT_AVAILABLE);
    // One to three entries are allowed, each with a PHY from 1M to coded and ordered scan and
    // interval ranges.
    if (!phys || count == 0 || count > 3) return c.set(BTS_ERROR_INVALID_PARAMETER);
    for (uint32_t i = 0; i < count; ++i) {
        const auto& p = phys[i];
        if (p.phy < BTS_LE_PHY_1M || p.phy > BTS_LE_PHY_CODED || p.scan_window > p.scan_interval ||
            p.params.interval_min > p.params.interval_max)
            return c.set(BTS_ERROR_INVALID_PARAMETER);
    }
    // Initiated on coded PHY alone, the link starts there.
    bool coded = true;
    // Coded only when every entry is coded; entries of 1M and coded start the link on 1M.
    for (uint32_t i = 0; i < count; ++i) coded = coded && phys[i].phy == BTS_LE_PHY_CODED;
    return CreateConnection(c, stack_id, peer_address_type, peer, cb, param,
                            coded ? BTS_LINK_PHY_CODED : BTS_LINK_PHY_1M);
}

// With nothing pending the call fails with NO_CONNECTION_PENDING. A matching connect_at_cancel
// peripheral connects for real, and the cancel then reports NO_CONNECTION_PENDING just as a real
// controller would. Reachability is not checked on that path.
int BTS_GAP_LE_Cancel_Create_Connection(unsigned int stack_id)
{
    Call c("BTS_GAP_LE_Cancel_Create_Connection", stack_id, Args(stack_id));
    if (!c.ok()) return c.result();
    auto& m = I();
    auto it = m.initiating.find(stack_id);
    if (it == m.initiating.end()) return c.set(BTS_ERROR_NO_CONNECTION_PENDING);
    for (const auto& [id, p] : m.peripherals) {
        if (p.address == it->second.peer && p.connect_at_cancel) {
            // The peer answered just before the cancel reached the controller.
            m.CompleteInitiationLocked(stack_id, id);
            return c.set(BTS_ERROR_NO_CONNECTION_PENDING);
        }
    }
    // A temporary link that is never put in links. It exists only to carry the callback and peer,
    // so the initiator hears a failed connection complete with handle 0.
    Impl::Link l;
    l.stack_id = stack_id;
    l.info.central = true;
    l.info.peer = it->second.peer;
    l.peer_address_type = it->second.peer_address_type;
    l.cb = it->second.cb;
    l.param = it->second.param;
    // Erased only after the fields are copied, since the iterator dies with the entry.
    m.initiating.erase(it);
    m.LinkEventLocked(l, BTS_ET_LE_CONNECTION_COMPLETE, Own(Complete(l, kUnknownConnection)),
                      sizeof(BTS_Connection_Complete_t));
    return 0;
}

// The trace shows the host's millisecond values before conversion.
int BTS_GAP_LE_Connection_Update(unsigned int stack_id, const BTS_BD_ADDR_t* peer,
                                 const BTS_Connection_Params_t* params)
{
    TraceArgs args(stack_id, AddrText(peer));
    if (params) {
        args.Add(std::to_string(params->interval_min) + ".." + std::to_string(params->interval_max) + "ms");
        args.Add(params->latency);
        args.Add(std::to_string(params->supervision_timeout) + "ms");
    }
    Call c("BTS_GAP_LE_Connection_Update", stack_id, std::move(args));
    if (!c.ok()) return c.result();
    if (!peer || !params || params->interval_min > params->interval_max) return c.set(BTS_ERROR_INVALID_PARAMETER);
    Impl::Link* l = FindLink(stack_id, peer);
    if (!l) return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
    // The controller takes the longest interval asked for, in its units
    // (whole milliseconds from the host, rounded up to 1.25 ms steps).
    BTS_Connection_Values_t v{};
    // Computes the ceiling of ms divided by 1.25: 30 ms gives (120+4)/5 = 24 steps (30 ms), and 31
    // ms gives 128/5 = 25 steps (31.25 ms). The timeout becomes 10 ms units, truncated, so 5005 ms
    // gives 500.
    v.interval_min = v.interval_max = uint16_t((params->interval_max * 4 + 4) / 5);
    v.latency = uint16_t(params->latency);
    v.supervision_timeout = uint16_t(params->supervision_timeout / 10);
    // One scripted status serves both the request response and the update that follows.
    uint8_t status = NextStatus(l->params_statuses);
    if (!l->info.central) {
        // As peripheral we only ask; the central answers, then updates.
        auto r = Addressed<BTS_Connection_Parameter_Update_Response_t>(*l);
        // Only this one status counts as a refusal. Any other nonzero status is accepted here, but
        // then the update fails with it.
        r.accepted = status != BTS_HCI_UNACCEPTABLE_CONNECTION_PARAMETERS;
        I().LinkEventLocked(*l, BTS_ET_LE_CONNECTION_PARAMETER_UPDATE_RESPONSE, Own(r), sizeof r);
        // A refused request leaves the parameters as they are, and no update complete event is
        // raised.
        if (!r.accepted) return 0;
    }
    UpdateLocked(*l, status, v);
    return 0;
}

// Returning as soon as EndLinkLocked has run matters, because it erases the link and invalidates
// the loop iterator. The phone is told, since this side ended the link.
int BTS_GAP_LE_Disconnect(unsigned int stack_id, const BTS_BD_ADDR_t* peer)
{
    Call c("BTS_GAP_LE_Disconnect", stack_id, Args(stack_id, AddrText(peer)));
    if (!c.ok()) return c.result();
    if (!peer) return c.set(BTS_ERROR_INVALID_PARAMETER);
    auto& m = I();
    Address a = FromStack(peer);
    for (const auto& [h, l] : m.links) {
        if (l.stack_id == stack_id && l.info.peer == a) {
            m.EndLinkLocked(h, BTS_HCI_LOCAL_HOST_TERMINATED, true);
            return 0;
        }
    }
    return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
}

// The record echoes the caller's peer address. A phone link gets status 0 and only the first-byte
// bit, while a peripheral link gets that peripheral's scripted status and its whole feature set.
int BTS_GAP_LE_Read_Remote_Features(unsigned int stack_id, const BTS_BD_ADDR_t* peer)
{
    Call c("BTS_GAP_LE_Read_Remote_Features", stack_id, Args(stack_id, AddrText(peer)));
    if (!c.ok()) return c.result();
    if (!peer) return c.set(BTS_ERROR_INVALID_PARAMETER);
    auto& m = I();
    Address a = FromStack(peer);
    for (const auto& [h, l] : m.links) {
        if (l.stack_id != stack_id || l.info.peer != a) continue;
        BTS_Remote_Features_Complete_t d{};
        d.conn_handle = l.info.conn_handle;
        d.peer_address = *peer;
        d.le_features[0] = 0x20; // phones have the extension
        auto p = m.peripherals.find(l.info.peripheral);
        if (l.info.peripheral && p != m.peripherals.end()) {
            d.status = p->second.features_status;
            std::copy(p->second.le_features.begin(), p->second.le_features.end(), d.le_features);
        }
        m.LinkEventLocked(l, BTS_ET_LE_REMOTE_FEATURES_COMPLETE, Own(d), sizeof d);
        return 0;
    }
    return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
}

// The map key is the handle the link was stored under.
int BTS_GAP_LE_Query_Connection_Handle(unsigned int stack_id, const BTS_BD_ADDR_t* peer, uint16_t* conn_handle)
{
    Call c("BTS_GAP_LE_Query_Connection_Handle", stack_id, Args(stack_id, AddrText(peer)));
    if (!c.ok()) return c.result();
    if (!peer || !conn_handle) return c.set(BTS_ERROR_INVALID_PARAMETER);
    Address a = FromStack(peer);
    for (const auto& [h, l] : I().links) {
        if (l.stack_id == stack_id && l.info.peer == a) {
            *conn_handle = h;
            return 0;
        }
    }
    return c.set(BTS_ERROR_DEVICE_NOT_CONNECTED);
}

// Both masks must be nonzero and use only the low three bits. They are only stored on the stack's
// state.
int BTS_GAP_LE_Set_Default_PHY(unsigned int stack_id, uint32_t tx_phys, uint32_t rx_phys)
{
    Call c("BTS_GAP_LE_Set_Default_PHY", stack_id, Args(stack_id, tx_phys, rx_phys));
    if (!c.ok()) return c.result();
    if (tx_phys == 0 || rx_phys == 0 || ((tx_phys | rx_phys) & ~0x07u)) return c.set(BTS_ERROR_INVALID_PARAMETER);
    c.stack().state.default_tx_phys = tx_phys;
    c.stack().state.default_rx_phys = rx_phys;
    return 0;
}

// Octets must lie in 27..251 and time in 328..17040; values at the bounds are accepted.
int BTS_GAP_LE_Set_Default_Data_Length(unsigned int stack_id, uint16_t tx_octets, uint16_t tx_time)
{
    Call c("BTS_GAP_LE_Set_Default_Data_Length", stack_id, Args(stack_id, tx_octets, tx_time));
    if (!c.ok()) return c.result();
    if (tx_octets < 27 || tx_octets > 251 || tx_time < 328 || tx_time > 17040)
        return c.set(BTS_ERROR_INVALID_PARAMETER);
    c.stack().state.default_tx_octets = tx_octets;
    c.stack().state.default_tx_time = tx_time;
    return 0;
}

} // extern "C"

namespace bluetopia_sim {

// Links without a callback raise nothing. Stack id, callback and parameter are copied by value
// because the link may be erased (EndLinkLocked) or temporary (cancel) before the queued event
// runs. The event record points into data, which the captured shared_ptr keeps alive for the
// callback.
void Sim::Impl::LinkEventLocked(const Link& l, uint32_t type, std::shared_ptr<void> data, uint32_t size)
{
    if (!l.cb) return;
    unsigned stack_id = l.stack_id;
    auto cb = l.cb;
    void* param = l.param;
    QueueEventLocked(stack_id, [stack_id, cb, param, type, data, size]() -> std::function<void()> {
        return [stack_id, cb, param, type, data, size] {
            BTS_GAP_LE_Event_t ev{type, size, data.get()};
            cb(stack_id, &ev, param);
        };
    });
}

namespace {

// Raised after a connection when our controller has the feature bit and the peer does too; phones,
// with no peripheral id, always qualify. While held, the handle is queued for HoldDataLengthChange
// to replay.
void DataLengthLocked(Sim::Impl& m, const Sim::Impl::Link& l)
{
    if (!DataLengthSupported()) return;
    auto p = m.peripherals.find(l.info.peripheral);
    if (l.info.peripheral && p != m.peripherals.end() && !(p->second.le_features[0] & 0x20)) return;
    if (m.hold_data_length) {
        m.held_data_length.push_back(l.info.conn_handle);
        return;
    }
    BTS_Data_Length_Change_t d{};
    d.conn_handle = l.info.conn_handle;
    d.peer_address = ToStack(l.info.peer);
    d.max_tx_octets = d.max_rx_octets = 251;
    d.max_tx_time = d.max_rx_time = 2120;
    m.LinkEventLocked(l, BTS_ET_LE_DATA_LENGTH_CHANGE, Own(d), sizeof d);
}

} // namespace

// Does nothing if either the initiation or the peripheral is gone. Otherwise it moves the
// initiation into a stored central link with the next handle and the initiation's PHY in both
// directions. It then creates a phone record standing for the peripheral on the GATT side and
// cross-links the two by handle and phone id.
void Sim::Impl::CompleteInitiationLocked(unsigned stack_id, uint32_t peripheral)
{
    auto it = initiating.find(stack_id);
    auto p = peripherals.find(peripheral);
    if (it == initiating.end() || p == peripherals.end()) return;
    Link l;
    l.stack_id = stack_id;
    l.info.conn_handle = next_conn_handle++;
    l.info.central = true;
    l.info.peer = it->second.peer;
    l.info.peripheral = peripheral;
    l.info.tx_phy = l.info.rx_phy = it->second.phy;
    l.peer_address_type = it->second.peer_address_type;
    l.cb = it->second.cb;
    l.param = it->second.param;
    initiating.erase(it);
    // The phone record takes the peripheral's MTU and exchange settings as they are at this
    // moment.
    uint32_t phone = NewPhoneLocked(stack_id, p->second.address, p->second.address_type, p->second.mtu,
                                    p->second.mtu_exchange, p->second.exchange_error);
    gatt.phones[phone].link = l.info.conn_handle;
    l.info.phone = phone;
    links[l.info.conn_handle] = l;
    // When bearer_first is set, the GATT bearer connects before the connection complete event.
    // Otherwise it connects after that event and the data length change.
    const bool bearer_first = p->second.bearer_first && GattStack(stack_id);
    if (bearer_first) PhoneGattConnectLocked(gatt.phones[phone]);
    LinkEventLocked(l, BTS_ET_LE_CONNECTION_COMPLETE, Own(Complete(l, 0)), sizeof(BTS_Connection_Complete_t));
    DataLengthLocked(*this, l);
    if (!bearer_first && GattStack(stack_id)) PhoneGattConnectLocked(gatt.phones[phone]);
    // Wakes any thread waiting on state changes under the mutex.
    cv.notify_all();
}

// The link is copied before the erase, so the disconnection event can still be built from it. The
// phone loses its GATT bearer in every case, but is sent a Disconnected event only when to_phone
// is set. That happens when this side ends the link; a peer-side end passes false.
void Sim::Impl::EndLinkLocked(uint16_t conn_handle, uint8_t reason, bool to_phone)
{
    auto it = links.find(conn_handle);
    if (it == links.end()) return;
    Link l = it->second;
    links.erase(it);
    auto p = gatt.phones.find(l.info.phone);
    if (p != gatt.phones.end()) {
        PhoneGattDisconnectLocked(p->second);
        p->second.link = 0;
        if (to_phone) {
            PhoneEvent ev;
            ev.kind = PhoneEvent::Kind::Disconnected;
            ev.error = reason;
            PhoneEventLocked(p->first, std::move(ev));
        }
    }
    // Each ending while the counter is positive consumes one and raises no event. After
    // SuppressDisconnectionComplete(2), the next two endings are silent and the third is reported.
    if (suppress_disconnection > 0) {
        --suppress_disconnection;
    } else {
        BTS_Disconnection_Complete_t d{};
        d.status = 0;
        d.reason = reason;
        d.conn_handle = conn_handle;
        d.peer_address_type = l.peer_address_type;
        d.peer_address = ToStack(l.info.peer);
        LinkEventLocked(l, BTS_ET_LE_DISCONNECTION_COMPLETE, Own(d), sizeof d);
    }
    cv.notify_all();
}

// Drops the stack's pending initiation and its links without any events, detaching their phones by
// clearing link. The erase returns the next iterator, so the loop stays valid.
void Sim::Impl::ConnStackClosedLocked(unsigned stack_id)
{
    initiating.erase(stack_id);
    for (auto it = links.begin(); it != links.end();) {
        if (it->second.stack_id != stack_id) {
            ++it;
            continue;
        }
        auto p = gatt.phones.find(it->second.info.phone);
        if (p != gatt.phones.end()) p->second.link = 0;
        it = links.erase(it);
    }
}

// ---- Sim: peripherals, phones and links ---------------------------------------

uint32_t Sim::AddPeripheral(const Peripheral& p)
{
    // Adding a reachable peripheral completes every pending initiation to its address. The loop
    // walks a copy of initiating because completion erases entries from it.
    std::lock_guard<std::mutex> lk(impl_->mu);
    uint32_t id = impl_->next_peripheral++;
    impl_->peripherals[id] = p;
    if (p.reachable && !p.connect_at_cancel)
        for (const auto& [stack_id, i] : std::map<unsigned, Impl::Initiation>(impl_->initiating))
            if (i.peer == p.address) impl_->CompleteInitiationLocked(stack_id, id);
    return id;
}

// Marking a peripheral unreachable leaves existing links alone. Only marking it reachable resolves
// pending initiations, unless it waits for a cancel.
void Sim::SetPeripheralReachable(uint32_t id, bool reachable)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.peripherals.find(id);
    if (it == m.peripherals.end()) return;
    it->second.reachable = reachable;
    if (!reachable || it->second.connect_at_cancel) return;
    for (const auto& [stack_id, i] : std::map<unsigned, Impl::Initiation>(m.initiating))
        if (i.peer == it->second.address) m.CompleteInitiationLocked(stack_id, id);
}

// These settings are read when a connection to the peripheral completes, so an existing link keeps
// the ones it started with.
bool Sim::SetPeripheralMtuExchange(uint32_t id, bool starts, uint8_t exchange_error)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->peripherals.find(id);
    if (it == impl_->peripherals.end()) return false;
    it->second.mtu_exchange = starts;
    it->second.exchange_error = exchange_error;
    return true;
}

// Every link to the peripheral ends with a connection timeout, and the phone is not told. The loop
// iterates a copy because EndLinkLocked erases links.
void Sim::RemovePeripheral(uint32_t id)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    for (const auto& [h, l] : std::map<uint16_t, Impl::Link>(m.links))
        if (l.info.peripheral == id) m.EndLinkLocked(h, BTS_HCI_CONNECTION_TIMEOUT, false);
    m.peripherals.erase(id);
}

// Looks only at the newest open stack.
std::optional<Address> Sim::Initiating() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    const Impl::Stack* s = impl_->NewestOpenLocked();
    if (!s) return std::nullopt;
    auto it = impl_->initiating.find(s->state.stack_id);
    if (it == impl_->initiating.end()) return std::nullopt;
    return it->second.peer;
}

// Returns false for an unknown handle; otherwise it just stores both values.
bool Sim::SetLinkRssi(uint16_t conn_handle, int8_t rssi, int unavailable)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->links.find(conn_handle);
    if (it == impl_->links.end()) return false;
    it->second.rssi = rssi;
    it->second.rssi_unavailable = unavailable;
    return true;
}

// Lists only the links of the newest open stack.
std::vector<LinkInfo> Sim::Links() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<LinkInfo> out;
    const Impl::Stack* s = impl_->NewestOpenLocked();
    if (!s) return out;
    for (const auto& [h, l] : impl_->links)
        if (l.stack_id == s->state.stack_id) out.push_back(l.info);
    return out;
}

// Returns 0 when it fails: MTU below 23, phys lacking 1M, no open stack, no matching connectable
// enabled set, or no callback registered under the set's key. A handle of -1 means the legacy set
// only, and -2 means legacy first, then the first extended set in map order. A handle of 0 or more
// means that extended set only.
uint32_t Sim::PhoneConnect(const Address& address, uint32_t address_type, uint16_t mtu, int handle, bool gatt,
                           uint32_t phys)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    if (mtu < 23 || !(phys & BTS_LE_PHY_MASK_1M)) return 0;
    const Impl::Stack* cs = m.NewestOpenLocked();
    if (!cs) return 0;
    // Stack ids are one-based indexes into stacks. The const pointer is re-fetched here as a
    // mutable stack.
    Impl::Stack& s = m.stacks[cs->state.stack_id - 1];
    LocalAdvSet* set = nullptr;
    int key = 0;
    if ((handle == -1 || handle == -2) && s.legacy_adv_set_up && s.legacy_adv.enabled &&
        (s.legacy_adv.properties & BTS_ADV_PROP_CONNECTABLE)) {
        set = &s.legacy_adv;
        key = -1;
    }
    for (auto& [h, e] : s.ext_adv) {
        // Skips the rest once a set is chosen, and skips any set other than the one named unless
        // -2 asked for any.
        if (set || (handle != -2 && handle != int(h))) continue;
        if (e.enabled && (e.properties & BTS_ADV_PROP_CONNECTABLE)) {
            set = &e;
            key = h;
        }
    }
    if (!set) return 0;
    auto cb = s.adv_cb.find(key);
    if (cb == s.adv_cb.end()) return 0;
    // The controller ends advertising on the set that took the connection.
    set->enabled = false;
    Impl::Link l;
    l.stack_id = s.state.stack_id;
    l.info.conn_handle = m.next_conn_handle++;
    l.info.central = false;
    l.info.peer = address;
    // A coded primary PHY starts the link coded both ways; otherwise the link keeps its default
    // PHYs.
    if (set->primary_phy == BTS_LE_PHY_CODED) l.info.tx_phy = l.info.rx_phy = BTS_LINK_PHY_CODED;
    l.peer_address_type = address_type;
    // Only the three known bits are kept; PeerPhys reads them for Set_PHY.
    l.phone_phys = phys & (BTS_LE_PHY_MASK_1M | BTS_LE_PHY_MASK_2M | BTS_LE_PHY_MASK_CODED);
    l.cb = cb->second.first;
    l.param = cb->second.second;
    uint32_t phone = m.NewPhoneLocked(l.stack_id, address, address_type, mtu);
    m.gatt.phones[phone].link = l.info.conn_handle;
    l.info.phone = phone;
    m.links[l.info.conn_handle] = l;
    m.LinkEventLocked(l, BTS_ET_LE_CONNECTION_COMPLETE, Own(Complete(l, 0)), sizeof(BTS_Connection_Complete_t));
    // Only extended sets (keys of 0 or more) report the set terminated event, and it follows the
    // connection complete.
    if (key >= 0) {
        BTS_Advertising_Set_Terminated_t t{};
        t.status = 0;
        t.adv_handle = uint8_t(key);
        t.conn_handle = l.info.conn_handle;
        t.completed_events = 1;
        t.peer_address_type = address_type;
        t.peer_address = ToStack(address);
        m.LinkEventLocked(l, BTS_ET_LE_ADVERTISING_SET_TERMINATED, Own(t), sizeof t);
    }
    DataLengthLocked(m, l);
    // The GATT bearer connects only when asked for and when the stack has GATT.
    if (gatt && m.GattStack(l.stack_id)) m.PhoneGattConnectLocked(m.gatt.phones[phone]);
    m.cv.notify_all();
    return phone;
}

// Used when the phone ends the link, so the phone is not told. A link of 0 means there is nothing
// to end.
void Sim::PhoneDisconnectLink(uint32_t phone, uint8_t reason)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto& m = *impl_;
    auto it = m.gatt.phones.find(phone);
    if (it == m.gatt.phones.end() || !it->second.link) return;
    m.EndLinkLocked(it->second.link, reason, false);
}

// Replaces the whole queue for that procedure; an empty vector restores plain success.
bool Sim::ScriptLinkStatuses(uint16_t conn_handle, LinkProcedure procedure, const std::vector<uint8_t>& statuses)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->links.find(conn_handle);
    if (it == impl_->links.end()) return false;
    auto& q = procedure == LinkProcedure::Phy ? it->second.phy_statuses : it->second.params_statuses;
    q.assign(statuses.begin(), statuses.end());
    return true;
}

// Forces the PHYs without validation and, if asked, raises a success event showing them.
bool Sim::SetLinkPhy(uint16_t conn_handle, uint8_t tx_phy, uint8_t rx_phy, bool event)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->links.find(conn_handle);
    if (it == impl_->links.end()) return false;
    it->second.info.tx_phy = tx_phy;
    it->second.info.rx_phy = rx_phy;
    if (event) PhyEventLocked(it->second, 0);
    return true;
}

// Stores the request and arms asking so one reply is accepted; a second request overwrites the
// first.
bool Sim::PeerRequestParams(uint16_t conn_handle, uint16_t interval_min, uint16_t interval_max, uint16_t latency,
                            uint16_t timeout)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->links.find(conn_handle);
    if (it == impl_->links.end()) return false;
    Impl::Link& l = it->second;
    l.asked = BTS_Connection_Values_t{interval_min, interval_max, latency, timeout};
    l.asking = true;
    auto d = Addressed<BTS_Connection_Parameter_Request_t>(l);
    d.interval_min = interval_min;
    d.interval_max = interval_max;
    d.latency = latency;
    d.supervision_timeout = timeout;
    impl_->LinkEventLocked(l, BTS_ET_LE_CONNECTION_PARAMETER_REQUEST, Own(d), sizeof d);
    return true;
}

// Releasing swaps the queue out first and replays each handle whose link still exists. Links ended
// meanwhile are skipped.
void Sim::HoldDataLengthChange(bool hold)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->hold_data_length = hold;
    if (hold) return;
    std::vector<uint16_t> held;
    held.swap(impl_->held_data_length);
    for (uint16_t h : held) {
        auto it = impl_->links.find(h);
        if (it != impl_->links.end()) DataLengthLocked(*impl_, it->second);
    }
}

// Replaces any remaining count rather than adding to it.
void Sim::SuppressDisconnectionComplete(int count)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->suppress_disconnection = count;
}

} // namespace bluetopia_sim
