/*
 * Test API of the simulated Bluetooth host stack.
 *
 * The simulated stack implements btstack/btstack.h for a process: one virtual
 * controller, one virtual radio shared by every stack instance the process
 * opens, a timer thread and an event thread that run while a stack is open.
 * Tests drive it in-process through bluetopia_sim::Sim, or from another process
 * through the control socket (JSON lines, see control.h).
 *
 * Typical use in a GoogleTest:
 *
 *   auto& sim = bluetopia_sim::Sim::Get();
 *   sim.Reset();                        // defaults, no failures, empty trace
 *   sim.UseManualClock(true);           // time moves only by Advance/driver sleeps
 *   bluetopia_sim::Controller c;        // virtual controller
 *   c.le_features[1] |= 0x10;           //   with LE Extended Advertising
 *   sim.SetController(c);
 *   sim.FailNext("BTS_Initialize", BTS_ERROR_HCI_DRIVER_ERROR, 1);
 *   ... create the driver ...
 *   bluetopia_sim::Advertiser a;        // a virtual peer that advertises
 *   a.kind = bluetopia_sim::AdvKind::AdvInd;
 *   a.adv_data = {0x02, 0x01, 0x06};
 *   auto id = sim.AddAdvertiser(a);
 *   sim.Emit(id);                       // one advertising event (and scan
 *                                       // response to an active scanner)
 *   sim.Advance(9000);                  // fire due timers, deliver their events
 *   sim.Kill();                         // the stack dies: calls give -2
 *   auto trace = sim.Trace();           // every stack call with its result
 *
 * Sim::Reset() must not be called while a stack is open.  Event data handed
 * to callbacks is poisoned (0xA5) right after the callback returns.
 */
#ifndef BLUETOPIA_SIM_SIM_H
#define BLUETOPIA_SIM_SIM_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "btstack/btstack.h"

namespace bluetopia_sim {

using Address = std::array<uint8_t, 6>; // most significant byte first, as printed

// The virtual controller behind every stack instance.
struct Controller {
    Address public_address{0x00, 0x1B, 0xDC, 0x07, 0x32, 0x01};
    uint8_t hci_version = 9; // core 5.0
    uint8_t version_status = 0;
    std::array<uint8_t, 8> le_features{}; // bit 12 (byte 1, 0x10): extended advertising
    uint8_t features_status = 0;
    uint8_t rf_compensation_status = 0;
    uint32_t adv_sets = 4;
    uint32_t acl_queue_depth = 8;
    uint32_t gatt_queue_depth = 16; // notifications a link holds before BTS_ERROR_INSUFFICIENT_BUFFER_SPACE
};

// Transport description as the last BTS_Initialize received it.
struct Transport {
    uint32_t kind = 0;
    uint32_t size = 0;
    uint32_t port = 0, baud_rate = 0, protocol = 0; // UART
    uint32_t driver_type = 0;                       // USB
    uint32_t init_delay = 0, flags = 0;
    std::optional<std::string> device_name;         // UART
    std::optional<std::string> hci_name, acl_name, sco_name; // tty
};

enum class AdvKind { AdvInd, AdvDirectInd, AdvScanInd, AdvNonconnInd, Extended };

// A virtual peer that advertises.
struct Advertiser {
    Address address{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55};
    uint32_t address_type = BTS_ADDRESS_RANDOM;
    AdvKind kind = AdvKind::AdvNonconnInd;
    // Extended advertising only.
    bool connectable = false;
    bool scannable = false;
    uint32_t primary_phy = BTS_LE_PHY_1M; // BTS_LE_PHY_1M or BTS_LE_PHY_CODED (2M to test rejection)
    uint32_t secondary_phy = BTS_LE_PHY_1M;
    uint8_t sid = 0;
    int8_t rssi = -60; // 127: not available
    std::vector<uint8_t> adv_data;
    std::vector<uint8_t> scan_rsp; // sent to active scanners of a scannable advertiser
    uint32_t interval_ms = 0;      // 0: only on Emit
};

struct TraceEntry {
    std::string op;   // the interface function, e.g. "BTS_Initialize"
    std::string args; // its arguments as text
    int result;
};

struct ScanState {
    bool enabled = false;
    bool extended = false;
    uint32_t scan_type = 0; // legacy: BTS_SCAN_*
    uint32_t interval = 0, window = 0, own_address_type = 0, filter_policy = 0, filter_duplicates = 0;
    std::vector<BTS_Ext_Scan_Phy_t> ext_phys; // extended: last parameters set
};

// One attribute of a registered GATT service table, as the stack keeps it.
struct GattAttribute {
    uint16_t handle = 0;
    uint8_t flags = 0;
    uint32_t kind = 0;         // BTS_GATT_Attribute_Kind_t
    std::vector<uint8_t> uuid; // least significant byte first: 2, 4 or 16 bytes (empty for includes)
    uint8_t properties = 0;    // characteristic declarations
    uint32_t included_service = 0; // include definitions: the service identifier
};

struct GattService {
    unsigned service_id = 0;
    uint16_t start = 0, end = 0;
    std::vector<GattAttribute> attributes;
};

struct GattStackState {
    bool initialized = false;
    uint32_t flags = 0;
    uint32_t max_queued = 0, threshold = 0, discard_oldest = 0;
    uint32_t database_locks = 0;    // BTS_GATT_Database_Lock(1) not yet released
    uint32_t database_lock_calls = 0;
};

// What a phone's discovery finds on our GATT server: services in handle
// order with the start handles of the services they include, their
// characteristics (declaration and value handles, properties) and
// descriptors.  UUIDs least significant byte first, as the stack keeps them.
struct PhoneDescriptor {
    uint16_t handle = 0;
    std::vector<uint8_t> uuid;
};
struct PhoneCharacteristic {
    uint16_t declaration = 0, value = 0;
    uint8_t properties = 0;
    std::vector<uint8_t> uuid;
    std::vector<PhoneDescriptor> descriptors;
};
struct PhoneService {
    uint16_t start = 0, end = 0;
    bool primary = true;
    std::vector<uint8_t> uuid;
    std::vector<uint16_t> includes;
    std::vector<PhoneCharacteristic> characteristics;
};

// What a virtual phone receives from our GATT server.
struct PhoneEvent {
    enum class Kind {
        ReadResponse,
        WriteResponse,
        PrepareWriteResponse,
        ExecuteWriteResponse,
        ErrorResponse,
        Notification,
        Indication, // confirm with PhoneConfirm
        Disconnected, // the link ended; `error` holds the HCI reason
        ServiceChanged, // an indication of the handles in `value` (start, end; little endian)
        ServiceChangedConfig, // the answer to PhoneReadServiceChanged: `value` holds the configuration
    };
    Kind kind = Kind::ReadResponse;
    uint16_t handle = 0;
    uint8_t error = 0; // ATT error code of an error response
    std::vector<uint8_t> value;
    uint16_t offset = 0;
};

// One of our advertising sets as the stack holds it: an extended set by its
// handle, or the controller's one legacy advertiser.
struct LocalAdvSet {
    bool legacy = false;
    uint8_t handle = 0; // extended sets
    bool enabled = false;
    uint16_t properties = 0; // BTS_ADV_PROP_* (legacy: from the kind enabled)
    uint32_t interval_min = 0, interval_max = 0; // ms
    uint8_t channel_map = 0;
    uint32_t own_address_type = 0;
    int8_t tx_power = 0; // asked for
    int8_t selected_tx_power = 0;
    uint32_t primary_phy = 0, secondary_phy = 0;
    std::optional<Address> random_address;
    std::vector<uint8_t> adv_data, scan_rsp;
};
// What a phone scanning the air sees of one of our advertising sets.
struct ScanReport {
    bool legacy = false;
    uint8_t handle = 0;
    uint16_t properties = 0; // BTS_ADV_PROP_*
    Address address{};
    uint32_t address_type = 0;
    uint32_t primary_phy = 0, secondary_phy = 0;
    int8_t tx_power = 0;
    std::vector<uint8_t> adv_data;
    bool has_scan_rsp = false; // an active phone got a scan response
    std::vector<uint8_t> scan_rsp;
};
// A peripheral's GATT database, as its server holds it.  UUIDs least
// significant byte first (2, 4 or 16 bytes).
struct PeerDescriptor {
    uint16_t handle = 0;
    std::vector<uint8_t> uuid;
    std::vector<uint8_t> value;
};
struct PeerCharacteristic {
    uint16_t handle = 0; // of the value; the declaration is the handle before
    uint8_t properties = 0;
    std::vector<uint8_t> uuid;
    std::vector<uint8_t> value;
    std::vector<PeerDescriptor> descriptors;
};
struct PeerService {
    uint16_t handle = 0, end = 0;
    bool secondary = false; // reached only through includes
    std::vector<uint8_t> uuid;
    std::vector<uint16_t> includes; // declaration handles of included services
    std::vector<PeerCharacteristic> characteristics;
};
// A virtual peripheral that our central connection attempts can reach.
struct Peripheral {
    Address address{0xC0, 0x66, 0x77, 0x88, 0x99, 0xAA};
    uint32_t address_type = BTS_ADDRESS_RANDOM;
    bool reachable = true;
    // Connects exactly when our attempt is cancelled: the completion crosses
    // the cancel (which then finds nothing to cancel).
    bool connect_at_cancel = false;
    uint16_t mtu = 247; // of its GATT bearer
    // Starts an ATT MTU exchange of its own as its GATT bearer comes (the
    // bearer comes with `mtu`); without, the bearer starts at 23 until our
    // exchange, which it answers with `mtu` or the ATT error `exchange_error`.
    // A faulty peer's `mtu` below 23 is answered as it is, while its bearer
    // runs at 23.
    bool mtu_exchange = true;
    uint8_t exchange_error = 0;
    // Its GATT bearer is reported before the link's Connection Complete, as
    // a stack may report them.
    bool bearer_first = false;
    // What a read of its LE features answers (byte 0 bit 5: data length extension).
    std::array<uint8_t, 8> le_features{0x20};
    uint8_t features_status = 0;
};
// One LE link of the newest open stack.
struct LinkInfo {
    uint16_t conn_handle = 0;
    bool central = false; // we initiated it
    Address peer{};
    uint32_t phone = 0;      // the virtual phone (or a peripheral's GATT bearer)
    uint32_t peripheral = 0; // central links
    uint8_t tx_phy = BTS_LINK_PHY_1M, rx_phy = BTS_LINK_PHY_1M;
    uint16_t interval = 12;  // 1.25 ms units
    uint16_t latency = 0;
    uint16_t timeout = 256;  // 10 ms units
};
// A procedure of a link whose outcome a test can script.
enum class LinkProcedure { Phy, Params };
struct StackState {
    unsigned stack_id = 0;
    bool open = false;
    std::optional<std::string> hci_log_path;
    int16_t rf_tx = 0, rf_rx = 0; // last RF path compensation written (0.1 dB)
    unsigned rf_writes = 0;
    // Last controller defaults written (0: never).
    uint32_t default_tx_phys = 0, default_rx_phys = 0;
    uint16_t default_tx_octets = 0, default_tx_time = 0;
    size_t timers = 0;
    ScanState scan;
};

class Sim {
public:
    static Sim& Get();

    void Reset();
    void SetController(const Controller& c);
    Controller GetController() const;

    // The next `count` calls of `op` (a BTS_* name) return `result`; count < 0: always.
    void FailNext(const std::string& op, int result, int count = 1);
    void ClearFailures();

    // Every open stack dies: its identifier becomes invalid, its timers and
    // scans end, nothing more is delivered for it.  As with a real stack, the
    // driver learns of it at its next stack call (or BTS_Lock).
    void Kill();

    // Event callbacks run without the stack lock (default) or holding it, as
    // some host stacks do; the driver must never deadlock with either.
    void DeliverEventsLocked(bool locked);

    // Clock: real time (default) or manual, moved by Advance and by the
    // driver's sleeps.  Advance fires due timers in order and delivers the
    // events they cause before it returns.
    void UseManualClock(bool manual);
    void Advance(uint64_t ms);
    uint64_t NowMs() const;

    uint32_t AddAdvertiser(const Advertiser& a);
    void UpdateAdvertiser(uint32_t id, const Advertiser& a);
    void RemoveAdvertiser(uint32_t id);
    // Which packets of one advertising event reach the scanners; the others
    // are lost on the air.
    enum class Packets { All, AdvertisementOnly, ScanResponseOnly };
    // One advertising event now; returns once every open scanner got it.
    // A scan response goes only to active scanners of a scannable advertiser.
    void Emit(uint32_t id, Packets packets = Packets::All);
    // Waits until the event thread has delivered everything queued.
    void Drain();

    std::vector<TraceEntry> Trace() const;
    void ClearTrace();
    std::optional<Transport> LastTransport() const;
    // All stack instances opened since Reset, in order.
    std::vector<StackState> Stacks() const;
    unsigned InitializeCount() const;

    // GATT: the service tables registered with the newest open stack (or
    // with `stack_id`), in ATT handle order, and its GATT layer's state.
    std::vector<GattService> GattServices(unsigned stack_id = 0) const;
    GattStackState GattState(unsigned stack_id = 0) const;

    // Our advertising: the sets the newest open stack (or `stack_id`) holds,
    // legacy advertiser first, then extended sets by handle; and what a phone
    // scanning (actively: it asks scannable sets for their scan response)
    // sees of the enabled ones.
    std::vector<LocalAdvSet> AdvertisingSets(unsigned stack_id = 0) const;
    std::vector<ScanReport> PhoneScan(bool active = true) const;
    // Virtual phones (GATT clients).  A phone joins the newest open stack
    // whose GATT layer is initialised with an ATT bearer of `mtu`; gives its
    // identifier, 0 when no stack can take it.  Requests return false when the
    // phone is not connected; what the phone receives is kept in order until
    // PhoneEvents takes it.  Declarations are answered by the stack, every
    // value and descriptor access reaches the registering callback.
    uint32_t PhoneConnectGatt(const Address& address, uint32_t address_type = BTS_ADDRESS_RANDOM, uint16_t mtu = 23);
    void PhoneDisconnect(uint32_t phone);
    enum class WriteKind { Request, Command, Prepare, Signed };
    bool PhoneRead(uint32_t phone, uint16_t handle, uint16_t offset = 0);
    bool PhoneWrite(uint32_t phone, uint16_t handle, const std::vector<uint8_t>& value, WriteKind kind,
                    uint16_t offset = 0);
    bool PhoneExecute(uint32_t phone, bool cancel);
    // Confirms the oldest unconfirmed indication (with an ATT error when
    // `status` is not 0); false when none waits.
    bool PhoneConfirm(uint32_t phone, uint32_t status = 0);
    // Notifications sent to the phone and not yet taken off the air: they
    // leave the link's queue when the phone takes its events.
    // A stack refused a notification for lack of room hears
    // BTS_GATT_CET_QUEUE_ROOM once the queue has room again.
    size_t PhoneQueuedNotifications(uint32_t phone) const;
    // While held, BTS_GATT_CET_QUEUE_ROOM waits although the link has room
    // again (the stack is late to tell); releasing sends it for the links
    // that still have room.
    void HoldQueueRoom(bool hold);
    std::vector<PhoneEvent> PhoneEvents(uint32_t phone);
    // The phone's radio takes `count` notifications off the air every
    // `interval_us` (one connection interval), whether or not PhoneEvents is
    // called; count 0 goes back to taking them all at PhoneEvents.  False
    // when the phone is not connected.
    bool PacePhone(uint32_t phone, uint32_t interval_us, uint32_t count);
    // The phone writes (2: indications, 0: off) or reads its configuration
    // of the stack's Service Changed characteristic; false when not connected.
    bool PhoneSubscribeServiceChanged(uint32_t phone, uint16_t cccd);
    bool PhoneReadServiceChanged(uint32_t phone);
    // The phone discovers our GATT server's services, characteristics and
    // descriptors, as the stack's declarations show them; nothing when the
    // phone is not connected.
    std::optional<std::vector<PhoneService>> PhoneDiscover(uint32_t phone) const;
    // Waits (real time, at most `ms`) until the phone holds at least `count` events.
    bool WaitPhoneEvents(uint32_t phone, size_t count, int ms = 5000);
    // From now on the phone's events go to `sink` as they happen (those it
    // holds first) instead of waiting for PhoneEvents, and an unpaced phone
    // takes its notifications as they reach it.  The sink is called from
    // whichever thread makes the events, under the simulation's lock: it
    // must neither block nor call the simulation.  An empty sink ends the
    // stream; once this returns, the old sink is not called any more.  False
    // for an unknown phone.
    using PhoneEventSink = std::function<void(const std::vector<PhoneEvent>&)>;
    bool StreamPhoneEvents(uint32_t phone, PhoneEventSink sink);

    // LE connections.  Peripherals answer our create connection while they
    // are reachable; becoming reachable completes an attempt that waits for
    // them.  A peripheral link's GATT bearer is a phone of its own (its
    // identifier in LinkInfo::phone).
    uint32_t AddPeripheral(const Peripheral& p);
    void SetPeripheralReachable(uint32_t id, bool reachable);
    // Whether the peripheral starts an ATT MTU exchange of its own on its
    // next links, and how it answers ours (Peripheral::mtu_exchange,
    // exchange_error); false for an unknown peripheral.
    bool SetPeripheralMtuExchange(uint32_t id, bool starts, uint8_t exchange_error = 0);
    void RemovePeripheral(uint32_t id);
    // The peer of the create connection running on the newest open stack.
    std::optional<Address> Initiating() const;
    std::vector<LinkInfo> Links() const;
    // A phone connects to our enabled connectable advertising set `handle`
    // (the legacy advertiser: -1; any connectable set: -2), which ends the
    // set; its GATT bearer (of `mtu`) follows at once when `gatt`, else at
    // PhoneAttachGatt.  The phone's PHYs (BTS_LE_PHY_MASK_*, 1M always) are
    // those our PHY updates can reach; one with 1M alone refuses them.
    // Gives the phone's identifier, 0 when no such set is on the air.
    uint32_t PhoneConnect(const Address& address, uint32_t address_type = BTS_ADDRESS_RANDOM, uint16_t mtu = 23,
                          int handle = -2, bool gatt = true,
                          uint32_t phys = BTS_LE_PHY_MASK_1M | BTS_LE_PHY_MASK_2M | BTS_LE_PHY_MASK_CODED);
    bool PhoneAttachGatt(uint32_t phone);
    // The phone asks for a larger ATT MTU; false when it is not connected.
    // An `mtu` below 23 (a faulty peer) is reported as it is; the bearer
    // stays at 23.
    bool PhoneExchangeMtu(uint32_t phone, uint16_t mtu);
    // The phone (or a peripheral's link, by its phone) ends the link with
    // an HCI `reason`.
    void PhoneDisconnectLink(uint32_t phone, uint8_t reason = BTS_HCI_REMOTE_USER_TERMINATED);
    // RSSI reads of the link `conn_handle` give 127 (not available)
    // `unavailable` times, then `rssi`; false when there is no such link.
    bool SetLinkRssi(uint16_t conn_handle, int8_t rssi, int unavailable = 0);
    // PHY updates (BTS_GAP_LE_Set_PHY) move a link to the fastest PHY that
    // the masks, our controller and the peer share (2M, then 1M, then coded),
    // or leave it where it is; a peer without 2M and coded PHY refuses them
    // (0x1A).  Scripted statuses end the link's next procedures of that kind
    // in order (0x23/0x2A: a collision, 0x1A: the peer refuses); for the
    // parameters of a link where we are peripheral, 0x3B is the central
    // rejecting our request (its response says so, no update follows).
    // False when there is no such link.
    bool ScriptLinkStatuses(uint16_t conn_handle, LinkProcedure procedure, const std::vector<uint8_t>& statuses);
    // The peer changed the link's PHYs (values BTS_LINK_PHY_*, any number to
    // test bad ones): reads give them, and with `event` a PHY Update
    // Complete tells the stack's user.
    bool SetLinkPhy(uint16_t conn_handle, uint8_t tx_phy, uint8_t rx_phy, bool event);
    // The peer asks for new connection parameters (1.25 ms and 10 ms units);
    // the answer is in the trace (BTS_GAP_LE_Connection_Parameter_Request_Reply)
    // and, when accepted, in the link's parameters.
    bool PeerRequestParams(uint16_t conn_handle, uint16_t interval_min, uint16_t interval_max, uint16_t latency,
                           uint16_t timeout);
    // While held, the Data Length Change of new links waits; releasing
    // sends those of the links still up.
    void HoldDataLengthChange(bool hold);
    // While held, the end of a phone's GATT bearer is reported late: the
    // link's own end (and anything after it) comes first, and releasing
    // reports the held ends, as a stack may do for a phone that reconnects.
    void HoldGattDisconnection(bool hold);
    // The next `count` Disconnection Complete events are lost.
    void SuppressDisconnectionComplete(int count);

    // A peripheral's GATT server.  Our client's requests are answered from
    // its database (Read, Read Blob, Write, Prepare and Execute Write, write
    // without response, discovery of its primary services); an ATT error
    // set for a handle answers every request on it at `from_offset` or later
    // (code 0 clears it).  Notify sends a notification or an indication of
    // `handle` to us; false when the peripheral has no GATT bearer.
    void SetPeerDatabase(uint32_t peripheral, const std::vector<PeerService>& services);
    void SetPeerAttError(uint32_t peripheral, uint16_t handle, uint8_t code, uint16_t from_offset = 0);
    std::vector<uint8_t> PeerValue(uint32_t peripheral, uint16_t handle) const;
    bool PeerNotify(uint32_t peripheral, uint16_t handle, const std::vector<uint8_t>& value, bool indicate);
    // A silent server takes requests and never answers them, as a peer that
    // stopped responding.
    void SetPeerSilent(uint32_t peripheral, bool silent);
    // Indications of the peripheral that we confirmed.
    unsigned PeerConfirmations(uint32_t peripheral) const;

    // Control socket: JSON lines on a unix socket at `path`.  Also started
    // when the program starts if BLUETOPIA_SIM_CONTROL names a path.
    bool StartControl(const std::string& path);
    void StopControl();

    // Internal: the implementation (public for the C interface and the socket).
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    Sim();
    ~Sim();
    std::unique_ptr<Impl> impl_;
};

} // namespace bluetopia_sim

#endif
