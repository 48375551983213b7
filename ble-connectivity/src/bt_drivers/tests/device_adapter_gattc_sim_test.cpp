// The GATT client of a central link end to end: the real driver over the
// simulated stack, a virtual peripheral serving a database. Synchronisation
// publishes that database as the profile (and keeps the old one on any
// error), reads and writes reach the peripheral, its notifications and
// indications reach the main loop, and nothing pending outlives the link.
#include "bt_drivers/device_adapter.h"
#include "bt_drivers/device_adapter_conn.h"
#include "bt_drivers/device_adapter_conn_gattc.h"

#include "adapter_harness.h"
#include "bluetopia_sim/sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qorv::bt_drivers {
namespace {

using testing::MainLoop;
using error::ConnectionError;
using error::DeviceError;
using error::GattcError;
using error::GattProtoError;
using Bytes = std::vector<std::uint8_t>;
using ConnState = Device::Connection::State;
using bluetopia_sim::PeerService;

// The smallest configuration the adapter is built from here: empty USB and GATT server sections.
const nlohmann::json kConfig = nlohmann::json::parse(R"({"driverCfg":{"usbCfg":{},"gattCfg":{"serverCfg":{}}}})");
// The peripheral's address. Open and the MTU test copy it into a MacAddress and connect to it as a
// random address.
const bluetopia_sim::Address kPeer{0xC0, 0x00, 0x00, 0x00, 0x00, 0x0C};

// Returns n bytes counting up from `from`, wrapping through the cast; Seq(3, 100) is {100, 101,
// 102}. Each byte shows its own offset, so reading Seq(50) from offset 40 must give Seq(10, 40).
Bytes Seq(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// A full 128-bit UUID, stored least significant byte first like every UUID in the database, so one
// characteristic carries a long UUID among the 16-bit ones.
const Bytes kUuid128{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// A: includes B (also a primary service) and the secondary S; B: one
// characteristic; S: reached only through A.
std::vector<PeerService> Database() {
  // A is primary and includes the services at 0x0010 (B) and 0x0020 (S). Its UUID bytes are least
  // significant first, as UuidText expects.
  PeerService a{0x0001, 0x000B, false, {0x0F, 0x18}, {0x0010, 0x0020}, {}};
  // The 50-byte value is longer than one read response at MTU 23, so reading it takes more than
  // one request. It has two descriptors: 0x0004 holding {0, 0} and 0x0005 holding 'x'. Its
  // property byte 0x1A is what the sync test expects to see as Read, Write and Notify.
  a.characteristics.push_back({0x0003, 0x1A, {0x19, 0x2A}, Seq(50), {{0x0004, {0x02, 0x29}, {0, 0}}, {0x0005, {0x01, 0x29}, {'x'}}}});
  // 22 bytes is what a single read response carries at MTU 23 (23 minus the 1-byte opcode), which
  // gives the "exactly one PDU" read row.
  a.characteristics.push_back({0x0007, 0x0A, kUuid128, Seq(22, 100), {}});
  // A characteristic with an empty value, the target of the write-without-response row.
  a.characteristics.push_back({0x0009, 0x04, {0x00, 0x2B}, {}, {}});
  PeerService b{0x0010, 0x0015, false, {0x0A, 0x18}, {}, {}};
  // B's characteristic holds "hello". It serves the short read, the ATT error rows and the
  // indication.
  b.characteristics.push_back({0x0012, 0x0A, {0x29, 0x2A}, {'h', 'e', 'l', 'l', 'o'}, {}});
  // The third field marks S as secondary, so Expect lists S under its includer A but never at the
  // top or with children.
  PeerService s{0x0020, 0x0022, true, {0x34, 0x12}, {}, {}};
  s.characteristics.push_back({0x0022, 0x02, {0x01, 0x2C}, {1}, {}});
  return {a, b, s};
}

// Takes the bytes by value and reverses that copy, so a least-significant-first UUID is handed to
// gatt::Uuid most significant first. The text then matches what Render prints from the profile.
std::string UuidText(Bytes lsbFirst) {
  std::reverse(lsbFirst.begin(), lsbFirst.end());
  return gatt::Uuid::ToString(gatt::Uuid(lsbFirst));
}

// The profile as text, one node a line, children by handle.
void Render(gatt::Service const& service, std::string const& indent, std::ostringstream& out) {
  // Child services first, then characteristics; both maps are keyed by handle, so the text comes
  // out in handle order, the same order Expect produces. The recursion descends into every child.
  for (auto const& [handle, child] : service.GetServices()) {
    out << indent << "service " << gatt::Uuid::ToString(child->GetUuid()) << " @" << handle << "\n";
    Render(*child, indent + "  ", out);
  }
  for (auto const& [handle, chr] : service.GetCharacteristics()) {
    unsigned props = 0;
    // Folds the property set into a mask with bit n for enum value n. Expect prints the peer's raw
    // byte, so the two texts agree only while those bits line up (0x1A comes out as Read, Write
    // and Notify).
    for (auto p : chr->GetProperties()) props |= 1u << static_cast<unsigned>(p);
    out << indent << "char " << gatt::Uuid::ToString(chr->GetUuid()) << " @" << handle << " props " << props << "\n";
    for (auto const& [dh, desc] : chr->GetDescriptors()) {
      out << indent << "  desc " << gatt::Uuid::ToString(desc->GetUuid()) << " @" << dh << "\n";
    }
  }
}
std::string Render(gatt::Profile const& profile) {
  std::ostringstream out;
  // Starts at the root, whose children are the top-level services.
  Render(*profile.GetRoot(), "", out);
  return out.str();
}

// The same text straight from the peripheral's database. Discovery reports
// primary services only: a secondary one is known by its include alone.
void Expect(std::vector<PeerService> const& db, PeerService const& service, std::string const& indent,
            std::ostringstream& out) {
  // Keyed by handle, so includes print in handle order whatever order they are listed in. An
  // include that names no service in db is left out.
  std::map<std::uint16_t, PeerService const*> included;
  for (auto h : service.includes) {
    for (auto const& s : db) {
      if (s.handle == h) included[h] = &s;
    }
  }
  for (auto const& [h, s] : included) {
    out << indent << "service " << UuidText(s->uuid) << " @" << h << "\n";
    // A secondary service stops the descent, so nothing under it is expected in the profile.
    if (!s->secondary) Expect(db, *s, indent + "  ", out);
  }
  for (auto const& c : service.characteristics) {
    out << indent << "char " << UuidText(c.uuid) << " @" << c.handle << " props " << unsigned(c.properties) << "\n";
    for (auto const& d : c.descriptors) out << indent << "  desc " << UuidText(d.uuid) << " @" << d.handle << "\n";
  }
}
std::string Expect(std::vector<PeerService> const& db) {
  // A root that includes every primary service, so each one is listed at the top. B shows up a
  // second time under A through A's include, as it does in the profile.
  PeerService root;
  for (auto const& s : db) {
    if (!s.secondary) root.includes.push_back(s.handle);
  }
  std::ostringstream out;
  Expect(db, root, "", out);
  return out.str();
}

// What a read completion delivered.
struct ReadResult {
  Bytes bytes;
  std::uint32_t offset = 0;
  std::error_code error;
  int calls = 0;
};

class GattcSimTest : public ::testing::Test {
 protected:
  // The simulator comes from Sim::Get and is shared between tests, so it is reset before a new
  // adapter is built on it.
  void SetUp() override {
    sim.Reset();
    adapter = std::make_shared<DeviceAdapterC>(loop.io, kConfig, BluetopiaBt_get(), "bluetopia", "hci0");
    // The restart may already be under way when the constructor returns, so the flag starts from
    // the current state, and the watcher catches a later transition. Waiting for it first keeps an
    // Enabled state from before the restart from ending SetUp.
    bool restarted = adapter->GetInternalState() == DeviceAdapterC::InternalState::Rebooting;
    qorv::ScopedLink watch = adapter->NotifyOnInternalStateChange([&](DeviceAdapterC::InternalState s) {
      if (s == DeviceAdapterC::InternalState::Rebooting) restarted = true;
    });
    ASSERT_TRUE(loop.RunUntil([&] { return restarted; }));
    ASSERT_TRUE(loop.RunUntil([&] { return adapter->GetInternalState() == DeviceAdapterC::InternalState::Enabled; }));
  }
  void TearDown() override {
    // The connection is released before the adapter that created it.
    conn.reset();
    adapter.reset();
  }

  // A central link to a peripheral serving `db` over a bearer of `mtu`.
  void Open(std::vector<PeerService> const& db = Database(), std::uint16_t mtu = 23) {
    bluetopia_sim::Peripheral p;
    p.address = kPeer;
    p.mtu = mtu;
    // AddPeripheral returns the id that the other sim calls take as `peer`.
    peer = sim.AddPeripheral(p);
    sim.SetPeerDatabase(peer, db);
    conn = adapter->CreateConnection();
    MacAddress::Bytes mac;
    std::copy(kPeer.begin(), kPeer.end(), mac.begin());
    std::optional<std::error_code> opened;
    // `link` keeps the connect request alive until Open returns; the callback writes `opened` by
    // reference.
    auto link = conn->Connect(Device::Address(Device::AddrType::Random, MacAddress(mac)), Device::Phy::Le1M,
                              [&](std::error_code const& ec) { opened = ec; });
    // Waits for both the state and the callback, as either may come first, then requires the
    // callback to report success.
    ASSERT_TRUE(loop.RunUntil([&] { return conn->GetState() == ConnState::Opened; }));
    ASSERT_TRUE(loop.RunUntil([&] { return opened.has_value(); }));
    ASSERT_FALSE(*opened) << opened->message();
    // The central link's `phone` value lets tests drop the link from the peer side with
    // PhoneDisconnectLink; 0 means none was found.
    for (auto const& l : sim.Links()) {
      if (l.central) link_phone = l.phone;
    }
    ASSERT_NE(link_phone, 0u);
  }
  Device::Connection::Gattc& Gattc() { return conn->GetGattc(); }

  // Each completion of an operation: counted, kept, checked to run on main.
  std::function<void(std::error_code const&)> Into(std::vector<std::error_code>& out) {
    // Every completion is recorded and must run on the main loop, so a second call or a call from
    // another thread shows up.
    return [this, &out](std::error_code const& ec) {
      EXPECT_TRUE(loop.OnMain());
      out.push_back(ec);
    };
  }
  Device::Connection::Gattc::ReadHandler Into(ReadResult& out) {
    return [this, &out](Bytes const& bytes, std::uint32_t offset, std::error_code const& ec) {
      EXPECT_TRUE(loop.OnMain());
      // Replaces the whole result but adds to the old count, so a second completion leaves calls
      // at 2.
      out = {bytes, offset, ec, out.calls + 1};
    };
  }
  std::error_code Sync() {
    std::vector<std::error_code> got;
    auto link = Gattc().Sync(Into(got));
    // Waits for the first completion, then settles so a late second one would arrive before the
    // size check. When nothing came, it returns InternalFailure so the caller's ASSERT_FALSE
    // fails.
    EXPECT_TRUE(loop.RunUntil([&] { return !got.empty(); }));
    loop.Settle();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? make_error_code(GattcError::InternalFailure) : got.front();
  }
  ReadResult Read(std::uint32_t handle, bool descriptor = false, std::uint32_t offset = 0,
                  std::uint32_t maxLength = 512) {
    ReadResult r;
    // The flag picks the descriptor or the characteristic read; the link is held until a result
    // comes.
    auto link = descriptor ? Gattc().ReadDescriptorValue(handle, offset, maxLength, Into(r))
                           : Gattc().ReadCharacteristicValue(handle, offset, maxLength, Into(r));
    EXPECT_TRUE(loop.RunUntil([&] { return r.calls > 0; }));
    return r;
  }
  std::error_code Write(std::uint32_t handle, Bytes const& value, bool descriptor = false, bool withResponse = true) {
    std::vector<std::error_code> got;
    auto link = descriptor ? Gattc().WriteDescriptorValue(handle, value, 0, Into(got))
                           : Gattc().WriteCharacteristicValue(handle, value, 0, withResponse, Into(got));
    EXPECT_TRUE(loop.RunUntil([&] { return !got.empty(); }));
    // A write that never completes is reported as InternalFailure, like an unfinished Sync.
    return got.empty() ? make_error_code(GattcError::InternalFailure) : got.front();
  }
  std::size_t TraceCount(std::string const& op) {
    // Counts the stack calls the simulator recorded under that name. Tests call ClearTrace before
    // the part they count.
    auto trace = sim.Trace();
    return static_cast<std::size_t>(
        std::count_if(trace.begin(), trace.end(), [&](auto const& t) { return t.op == op; }));
  }

  bluetopia_sim::Sim& sim = bluetopia_sim::Sim::Get();
  MainLoop loop;
  std::shared_ptr<DeviceAdapterC> adapter;
  std::shared_ptr<Device::Connection> conn;
  // The simulator id of the peripheral, from AddPeripheral.
  std::uint32_t peer = 0;
  // The central link's `phone` value, found by Open and passed to PhoneDisconnectLink.
  std::uint32_t link_phone = 0;
};

TEST_F(GattcSimTest, SyncPublishesThePeripheralsDatabaseWithASharedServiceKeptOnce) {
  Open();
  // Clearing here leaves only this Sync's calls in the trace, so the count below is of its
  // discoveries alone.
  sim.ClearTrace();
  ASSERT_FALSE(Sync());
  // One discovery covers the whole database, includes and secondary service as well.
  EXPECT_EQ(TraceCount("BTS_GATT_Start_Service_Discovery"), 1u);
  auto const& profile = Gattc().GetProfile();
  EXPECT_EQ(Render(profile), Expect(Database()));
  // B is listed at top level and included by A: one node under both.
  auto* a = profile.GetService(0x0001);
  // Both services are looked up by their handles; B's node must be the same object at the top and
  // under A.
  auto* b = profile.GetService(0x0010);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->GetServices().count(0x0010), 1u);
  EXPECT_EQ(a->GetServices().at(0x0010).get(), b);
  EXPECT_EQ(profile.GetRoot()->GetServices().at(0x0010).get(), b);
  // B's two parents are the root and A.
  EXPECT_EQ(b->GetParents().size(), 2u);
  // The secondary service hangs under its includer only.
  ASSERT_NE(profile.GetService(0x0020), nullptr);
  // S is absent from the top level: its only parent is A.
  auto const parents = profile.GetService(0x0020)->GetParents();
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(*parents.begin(), a);
  ASSERT_NE(profile.GetCharacteristic(0x0003), nullptr);
  // The peer's property byte 0x1A arrives as these three properties.
  EXPECT_EQ(profile.GetCharacteristic(0x0003)->GetProperties(),
            (gatt::Characteristic::Properties{gatt::Characteristic::Property::Read,
                                              gatt::Characteristic::Property::Write,
                                              gatt::Characteristic::Property::Notify}));
  // A descriptor points back to the characteristic it was discovered under.
  EXPECT_EQ(profile.GetDescriptor(0x0005)->GetCharacteristic(), profile.GetCharacteristic(0x0003));

  // Synchronising again rebuilds the same profile from nothing.
  ASSERT_FALSE(Sync());
  // Equal text after a second round shows the rebuild adds no duplicates to the first round's
  // nodes.
  EXPECT_EQ(Render(Gattc().GetProfile()), Expect(Database()));
}

TEST_F(GattcSimTest, EmptyDatabaseSyncsToAnEmptyProfile) {
  // A peripheral serving no services at all.
  Open({});
  ASSERT_FALSE(Sync());
  EXPECT_TRUE(Gattc().GetProfile().GetServices().empty());
}

TEST_F(GattcSimTest, FailedSyncKeepsThePreviousProfile) {
  Open();
  ASSERT_FALSE(Sync());
  const std::string before = Render(Gattc().GetProfile());
  // The peer fails discovery at its second service: the stack ends it.
  sim.SetPeerAttError(peer, 0x0010, 0x0E);
  EXPECT_EQ(Sync(), make_error_code(GattcError::InternalFailure));
  EXPECT_EQ(Render(Gattc().GetProfile()), before);
  // A database the model refuses (a service including itself).
  auto db = Database();
  // db[1] is B; making it include itself gives a database the profile model refuses. The injected
  // error is cleared first, so discovery itself succeeds this time.
  db[1].includes = {0x0010};
  sim.SetPeerAttError(peer, 0x0010, 0);
  sim.SetPeerDatabase(peer, db);
  EXPECT_EQ(Sync(), make_error_code(GattcError::InternalFailure));
  EXPECT_EQ(Render(Gattc().GetProfile()), before);
  // And a healthy peer again.
  sim.SetPeerDatabase(peer, Database());
  EXPECT_FALSE(Sync());
  // The restored database syncs to the same text that was saved before both failures.
  EXPECT_EQ(Render(Gattc().GetProfile()), before);
}

TEST_F(GattcSimTest, SyncsAskedTogetherShareOneLastRoundAndNeverOverlapDiscoveries) {
  Open();
  ASSERT_FALSE(Sync());
  // Asked back to back while the database changes: the second request
  // waits for the first discovery and then discovers once more; both
  // callbacks get that round's result once.
  auto db = Database();
  // With A gone the database is B and S, and nothing includes S any more. Expect(db) therefore
  // lists B alone.
  db.erase(db.begin());
  sim.SetPeerDatabase(peer, db);
  sim.ClearTrace();
  std::vector<std::error_code> first, second, third;
  // All three requests are made before the loop runs. The first one starts a discovery while the
  // other two are queued.
  auto l1 = Gattc().Sync(Into(first));
  auto l2 = Gattc().Sync(Into(second));
  auto l3 = Gattc().Sync(Into(third));
  ASSERT_TRUE(loop.RunUntil([&] { return !first.empty() && !second.empty() && !third.empty(); }));
  loop.Settle();
  // Each list holds exactly one success.
  for (auto const* got : {&first, &second, &third}) EXPECT_EQ(*got, std::vector<std::error_code>{std::error_code()});
  EXPECT_EQ(Render(Gattc().GetProfile()), Expect(db));
  // Two discoveries, the first request's and one shared by the rest, and none stopped early.
  EXPECT_EQ(TraceCount("BTS_GATT_Start_Service_Discovery"), 2u);
  EXPECT_EQ(TraceCount("BTS_GATT_Stop_Service_Discovery"), 0u);

  // A discovery that hangs holds both requests until the link goes; then
  // each hears of it once and the profile stays.
  sim.SetPeerSilent(peer, true);
  first.clear();
  second.clear();
  l1 = Gattc().Sync(Into(first));
  l2 = Gattc().Sync(Into(second));
  // Nothing may complete while the discovery hangs.
  loop.Settle();
  EXPECT_TRUE(first.empty() && second.empty());
  sim.PhoneDisconnectLink(link_phone);
  ASSERT_TRUE(loop.RunUntil([&] { return !first.empty() && !second.empty(); }));
  loop.Settle();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  // Both requests end in an error, and the profile keeps the previous round's result.
  EXPECT_TRUE(first.front() && second.front());
  EXPECT_EQ(Render(Gattc().GetProfile()), Expect(db));
}

// Our ATT MTU exchange as the link comes up: the connection's MTU and its
// signal follow the peer's answer, and the GATT client reads with it; a
// refusal leaves the link at the MTU it has.
TEST_F(GattcSimTest, TheConnectionsMtuFollowsTheAnswerToOurExchange) {
  // peerStarts makes the peripheral send its own exchange first, and refusal is the ATT error it
  // answers ours with (0 accepts). atOpen is the MTU seen when the state turns Opened, and
  // signalled lists the OnMtuChanged values.
  struct Row {
    const char* name;
    std::uint16_t peerMtu;
    bool peerStarts;
    std::uint8_t refusal;
    std::uint16_t atOpen;
    std::vector<std::uint16_t> signalled;
    std::size_t readRequests;  // to read the 50-byte value from offset 0
  };
  // At MTU 23 a read returns 22 bytes, so 50 bytes take 22 + 22 + 6, three requests; at 247 one
  // request covers them.
  const Row rows[] = {
      {"peer of 247 that waits for ours", 247, false, 0, 23, {247}, 1},
      {"peer of 23", 23, false, 0, 23, {}, 3},
      {"peer that exchanged first", 247, true, 0, 247, {}, 1},
      {"peer refuses ours", 247, false, 0x06, 23, {}, 3},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    sim.ClearTrace();
    std::vector<std::uint16_t> signalled;
    std::optional<std::uint16_t> atOpen;
    // A new connection for each row. Both subscriptions are made before Connect, so no early
    // change is missed.
    conn = adapter->CreateConnection();
    qorv::ScopedLink mtuLink = conn->OnMtuChanged([&](std::uint16_t mtu) { signalled.push_back(mtu); });
    qorv::ScopedLink stateLink = conn->OnStateChanged([&](ConnState s) {
      // The MTU is sampled at the moment the state becomes Opened.
      if (s == ConnState::Opened) atOpen = conn->GetMtu();
    });
    bluetopia_sim::Peripheral p;
    p.address = kPeer;
    p.mtu = row.peerMtu;
    p.mtu_exchange = row.peerStarts;
    p.exchange_error = row.refusal;
    peer = sim.AddPeripheral(p);
    sim.SetPeerDatabase(peer, Database());
    MacAddress::Bytes mac;
    std::copy(kPeer.begin(), kPeer.end(), mac.begin());
    auto open = conn->Connect(Device::Address(Device::AddrType::Random, MacAddress(mac)), Device::Phy::Le1M,
                              [](std::error_code const&) {});
    // Waits until the link is open and our exchange request was sent once; that holds even when
    // the peer exchanged first.
    ASSERT_TRUE(loop.RunUntil([&] { return atOpen.has_value() && TraceCount("BTS_GATT_Exchange_MTU_Request") == 1; }));
    // Rows that expect no signal pass at once; Drain and Settle then give any stray signal time to
    // arrive before the comparison.
    ASSERT_TRUE(loop.RunUntil([&] { return signalled.size() >= row.signalled.size(); }));
    sim.Drain();
    loop.Settle();
    EXPECT_EQ(*atOpen, row.atOpen);
    EXPECT_EQ(signalled, row.signalled);
    // The link ends at the last signalled MTU, or at its opening MTU when none was signalled.
    EXPECT_EQ(conn->GetMtu(), row.signalled.empty() ? row.atOpen : row.signalled.back());
    ReadResult r = Read(0x0003);
    EXPECT_EQ(r.bytes, Seq(50));
    // Both request kinds are summed, since the requests that make up one read may be of either
    // kind.
    EXPECT_EQ(TraceCount("BTS_GATT_Read_Long_Value_Request") + TraceCount("BTS_GATT_Read_Value_Request"),
              row.readRequests);
    // Each row closes its links and removes the peripheral, so the next row starts with a new peer
    // at the same address.
    for (auto const& l : sim.Links()) sim.PhoneDisconnectLink(l.phone);
    ASSERT_TRUE(loop.RunUntil([&] { return conn->GetState() == ConnState::Closed; }));
    sim.RemovePeripheral(peer);
    conn.reset();
  }
}

TEST_F(GattcSimTest, ReadsAtMtu23) {
  Open();
  struct Row {
    const char* name;
    std::uint32_t handle;
    bool descriptor;
    std::uint32_t offset;
    Bytes bytes;
    std::error_code error;
    // From the row's values: an injected 0x0A is expected as AttributeNotFound, 0x0E as
    // UnlikelyError.
    std::uint8_t attError = 0;  // injected on `handle` from `attFrom` on
    std::uint16_t attFrom = 0;
  };
  const std::vector<Row> rows{
      {"short", 0x0012, false, 0, {'h', 'e', 'l', 'l', 'o'}, {}},
      {"exactly one PDU", 0x0007, false, 0, Seq(22, 100), {}},
      {"long value, read on with Read Blob", 0x0003, false, 0, Seq(50), {}},
      {"descriptor", 0x0004, true, 0, {0, 0}, {}},
      {"at an offset", 0x0003, false, 40, Seq(10, 40), {}},
      {"ATT error", 0x0012, false, 0, {}, GattProtoError::AttributeNotFound, 0x0A},
      {"error on a later chunk", 0x0003, false, 0, {}, GattProtoError::UnlikelyError, 0x0E, 22},
      {"offset beyond any value", 0x0003, false, 513, {}, GattcError::BadOffsetValue},
  };
  for (auto const& row : rows) {
    auto const handle = static_cast<std::uint16_t>(row.handle);
    // Each error is injected just before its row and cleared just after, so it cannot reach later
    // rows.
    if (row.attError) sim.SetPeerAttError(peer, handle, row.attError, row.attFrom);
    ReadResult r = Read(row.handle, row.descriptor, row.offset);
    if (row.attError) sim.SetPeerAttError(peer, handle, 0);
    EXPECT_EQ(r.error, row.error) << row.name << ": " << r.error.message();
    // Bytes are compared only on success, since a failed read carries none.
    if (!row.error) {
      EXPECT_EQ(r.bytes, row.bytes) << row.name;
    }
  }
}

TEST_F(GattcSimTest, WritesReachThePeripheral) {
  Open();
  struct Row {
    const char* name;
    std::uint32_t handle;
    bool descriptor;
    bool withResponse;
    Bytes value;
    std::error_code error;
  };
  const std::vector<Row> rows{
      {"with response", 0x0003, false, true, {1, 2, 3}, {}},
      {"long", 0x0007, false, true, Seq(60, 7), {}},
      {"without response", 0x0009, false, false, {9, 9}, {}},
      {"descriptor", 0x0004, true, true, {1, 0}, {}},
      {"empty value", 0x0003, false, true, {}, {}},
      {"too long", 0x0003, false, true, Bytes(600, 1), GattcError::BadValueSize},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(Write(row.handle, row.value, row.descriptor, row.withResponse), row.error) << row.name;
    if (!row.error) {
      // The peripheral's stored value is polled, since it may change after the completion. This
      // matters most for the write without response.
      EXPECT_TRUE(loop.RunUntil([&] { return sim.PeerValue(peer, static_cast<std::uint16_t>(row.handle)) == row.value; }))
          << row.name;
    }
  }
  // Error 0x03 on B's characteristic is expected back as WriteNotPermitted.
  sim.SetPeerAttError(peer, 0x0012, 0x03);
  EXPECT_EQ(Write(0x0012, {1}), make_error_code(GattProtoError::WriteNotPermitted));
}

TEST_F(GattcSimTest, NotificationsAndIndicationsReachTheMainLoop) {
  Open();
  struct Got {
    std::uint32_t handle;
    Bytes value;
    bool indication;
  };
  std::vector<Got> got;
  // Each value must reach the main loop with its handle and whether it was an indication.
  qorv::ScopedLink sub = Gattc().OnCharacteristicValueNotify([&](std::uint32_t h, Bytes const& v, bool ind) {
    EXPECT_TRUE(loop.OnMain());
    got.push_back({h, v, ind});
  });
  // PeerNotify sends a notification when its last argument is false and an indication when it is
  // true.
  ASSERT_TRUE(sim.PeerNotify(peer, 0x0003, {1, 2}, false));
  ASSERT_TRUE(sim.PeerNotify(peer, 0x0012, {3}, true));
  ASSERT_TRUE(loop.RunUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got[0].handle, 0x0003u);
  EXPECT_EQ(got[0].value, (Bytes{1, 2}));
  EXPECT_FALSE(got[0].indication);
  EXPECT_EQ(got[1].handle, 0x0012u);
  EXPECT_TRUE(got[1].indication);
  // The client sends no confirmation on its own: the application has to confirm.
  EXPECT_EQ(sim.PeerConfirmations(peer), 0u);

  std::vector<std::error_code> confirm, again;
  // Confirming the pending indication completes without error, and the peripheral then counts one
  // confirmation.
  auto c1 = Gattc().ConfirmCharacteristicValueNotify(0x0012, Into(confirm));
  ASSERT_TRUE(loop.RunUntil([&] { return !confirm.empty(); }));
  EXPECT_FALSE(confirm.front());
  EXPECT_TRUE(loop.RunUntil([&] { return sim.PeerConfirmations(peer) == 1; }));
  // Nothing waits for a confirmation any more.
  auto c2 = Gattc().ConfirmCharacteristicValueNotify(0x0012, Into(again));
  ASSERT_TRUE(loop.RunUntil([&] { return !again.empty(); }));
  EXPECT_EQ(again.front(), make_error_code(GattcError::InternalFailure));
}

TEST_F(GattcSimTest, LinkLossCompletesEveryPendingOperationOnceWithAnError) {
  Open();
  ASSERT_FALSE(Sync());
  const std::string before = Render(Gattc().GetProfile());
  // A silent peer leaves the read, write and sync below hanging.
  sim.SetPeerSilent(peer, true);
  ReadResult read;
  std::vector<std::error_code> write, sync;
  auto l1 = Gattc().ReadCharacteristicValue(0x0003, 0, 512, Into(read));
  auto l2 = Gattc().WriteCharacteristicValue(0x0012, {1}, 0, true, Into(write));
  auto l3 = Gattc().Sync(Into(sync));
  // The count of 2 includes the discovery of the earlier Sync, so the second one proves the new
  // sync is in flight before the link drops.
  ASSERT_TRUE(loop.RunUntil([&] { return TraceCount("BTS_GATT_Start_Service_Discovery") == 2; }));
  sim.PhoneDisconnectLink(link_phone);
  ASSERT_TRUE(loop.RunUntil([&] { return read.calls > 0 && !write.empty() && !sync.empty(); }));
  ASSERT_TRUE(loop.RunUntil([&] { return conn->GetState() == ConnState::Closed; }));
  // The extra 100 ms gives any second completion time to arrive before the checks.
  loop.Settle(std::chrono::milliseconds(100));
  EXPECT_EQ(read.calls, 1);
  EXPECT_TRUE(read.error);
  // A read that ends in an error carries no bytes.
  EXPECT_TRUE(read.bytes.empty());
  ASSERT_EQ(write.size(), 1u);
  EXPECT_TRUE(write.front());
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_TRUE(sync.front());
  EXPECT_EQ(Render(Gattc().GetProfile()), before);

  // A closed link refuses without calling the driver; a shut-down one too.
  sim.ClearTrace();
  // On a closed link both calls are refused with InappropriateState.
  EXPECT_EQ(Read(0x0003).error, make_error_code(ConnectionError::InappropriateState));
  EXPECT_EQ(Write(0x0003, {1}), make_error_code(ConnectionError::InappropriateState));
  // Shutdown is reached through the driver's own connection type. Afterwards a read fails as
  // CantFindDevice.
  static_cast<DeviceAdapterC::Connection&>(*conn).Shutdown();
  EXPECT_EQ(Read(0x0003).error, make_error_code(DeviceError::CantFindDevice));
  // None of the refused calls sent a read to the stack.
  EXPECT_EQ(TraceCount("BTS_GATT_Read_Value_Request"), 0u);
}

}  // namespace
}  // namespace qorv::bt_drivers
