// The interface bases: state rules, signals and the tied completion wrappers.
#include "bt_drivers/device.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qorv::bt_drivers {
namespace {

using Bytes = Device::Bytes;

// Keeps every completion it is given so the test decides when it fires.
class TestConnection : public Device::Connection {
 public:
  using Device::Connection::NotifyParams;
  using Device::Connection::NotifyPhy;
  using Device::Connection::SetMtu;
  using Device::Connection::SetState;

  // The GATT accessors throw std::logic_error because none of these tests reach them; a new test
  // that needs them must override these first.
  Gattc& GetGattc() override { throw std::logic_error("unused"); }
  Gattc const& GetGattc() const override { throw std::logic_error("unused"); }
  Gatts& GetGatts() override { throw std::logic_error("unused"); }
  Gatts const& GetGatts() const override { throw std::logic_error("unused"); }

  // Holds the handlers the base class passes to each Impl, in call order; tests call them by hand
  // to decide when and how often an operation completes.
  std::vector<Device::ErrorHandler> pending;

 protected:
  void ConnectImpl(Device::Address const&, Device::Phy, Device::ErrorHandler const& h) override { pending.push_back(h); }
  void AcceptImpl(Device::Advertiser&, Device::ErrorHandler const& h) override { pending.push_back(h); }
  void CloseImpl(Device::ErrorHandler const& h) override { pending.push_back(h); }
  // Getters drop their handler, so any query made through them never completes.
  void GetAddressImpl(Device::AddressHandler const&) const override {}
  void GetRssiImpl(RssiHandler const&) const override {}
  void SetPhyImpl(Device::Phy, Device::ErrorHandler const& h) override { pending.push_back(h); }
  void GetPhyImpl(PhyHandler const&) const override {}
  void SetParamsImpl(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                     Device::ErrorHandler const& h) override {
    pending.push_back(h);
  }
  void GetParamsImpl(ParamsHandler const&) const override {}
  void SetLatencyImpl(bool, Device::ErrorHandler const& h) override { pending.push_back(h); }
  void GetLatencyImpl(LatencyHandler const&) override {}
};

class TestAdvertiser : public Device::Advertiser {
 public:
  using Device::Advertiser::SetState;
  // Empty until StartImpl runs; afterwards holds the connection pointer it received, which may be
  // nullptr.
  std::optional<Device::Connection*> startedWith;
  std::optional<Bytes> scanResponse;

 protected:
  void StartImpl(Device::Connection* c, Device::ErrorHandler const&) override { startedWith = c; }
  void StopImpl(Device::ErrorHandler const&) override {}
  void SetDataImpl(Bytes const&, Bytes const* rsp, Device::ErrorHandler const&) override {
    // A null rsp becomes nullopt and a non-null one is copied, so an absent scan response stays
    // distinct from an empty one.
    scanResponse = rsp ? std::optional<Bytes>(*rsp) : std::nullopt;
  }
};

class TestGatts : public Device::Gatts {
 public:
  bool primary = false;
  // Starts non-empty so the test can see that AddService really passed a nullopt parent.
  std::optional<std::uint32_t> parent = 7;

 protected:
  void AddServiceImpl(gatt::Uuid const&, bool, bool p, std::optional<std::uint32_t> par,
                      HandleHandler const&) override {
    primary = p;
    parent = par;
  }
  void DelServiceImpl(std::uint32_t, RemovedHandler const&) override {}
  void AddServiceReferenceImpl(std::uint32_t, std::uint32_t, Device::ErrorHandler const&) override {}
  void DelServiceReferenceImpl(std::uint32_t, std::uint32_t, RemovedHandler const&) override {}
  void EnableServiceImpl(std::uint32_t, bool, EnableHandler const&) override {}
  void AddCharacteristicImpl(gatt::Uuid const&, gatt::Characteristic::Properties const&,
                             gatt::AttributePermissions const&, std::uint32_t, HandleHandler const&) override {}
  void DelCharacteristicImpl(std::uint32_t, RemovedHandler const&) override {}
  void AddDescriptorImpl(gatt::Uuid const&, gatt::AttributePermissions const&, std::uint32_t,
                         HandleHandler const&) override {}
  void DelDescriptorImpl(std::uint32_t, RemovedHandler const&) override {}
};

using CS = Device::Connection::State;

TEST(DeviceConnection, OpenedFlagFollowsOpenedAndClosedOnly) {
  TestConnection c;
  std::vector<CS> seen;
  qorv::ScopedLink link = c.OnStateChanged([&](CS s) { seen.push_back(s); });
  // Each row is a state to set and the IsOpened value expected afterwards; the last Closing,
  // reached from Closed, stays false, so the flag is set by Opened and cleared by Closed, not read
  // from the current state.
  struct Row {
    CS set;
    bool opened;
  } rows[] = {{CS::Opening, false}, {CS::Opened, true}, {CS::Closing, true}, {CS::Closing, true},
              {CS::Closed, false},  {CS::Closing, false}};
  for (auto const& row : rows) {
    c.SetState(row.set);
    EXPECT_EQ(c.IsOpened(), row.opened);
    EXPECT_EQ(c.GetState(), row.set);
  }
  // The repeated Closing emitted nothing.
  EXPECT_EQ(seen, (std::vector<CS>{CS::Opening, CS::Opened, CS::Closing, CS::Closed, CS::Closing}));
}

TEST(DeviceConnection, LinkSignalsAreSilentWhileNotOpened) {
  TestConnection c;
  std::vector<std::uint16_t> mtus;
  int phys = 0, params = 0;
  qorv::ScopedLink l1 = c.OnMtuChanged([&](std::uint16_t m) { mtus.push_back(m); });
  qorv::ScopedLink l2 = c.OnPhyChanged([&](Device::Phy) { ++phys; });
  qorv::ScopedLink l3 = c.OnParamsChanged([&](std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t) { ++params; });
  // Before Opened the MTU is still stored, as GetMtu confirms below, but none of the three signals
  // fire.
  c.SetMtu(100);
  c.NotifyPhy(Device::Phy::Le2M);
  c.NotifyParams(6, 6, 0, 100);
  EXPECT_EQ(c.GetMtu(), 100);
  EXPECT_TRUE(mtus.empty());
  c.SetState(CS::Opened);
  c.SetMtu(100);  // unchanged: nothing
  // 247 differs from the stored 100, so only this call emits, giving the single entry checked
  // below.
  c.SetMtu(247);
  c.NotifyPhy(Device::Phy::Le2M);
  c.NotifyParams(6, 6, 0, 100);
  EXPECT_EQ(mtus, std::vector<std::uint16_t>{247});
  EXPECT_EQ(phys, 1);
  EXPECT_EQ(params, 1);
}

TEST(DeviceConnection, ReleasedLinkDropsTheCompletion) {
  TestConnection c;
  int called = 0;
  // Close hands back a link object; holding it keeps the completion wired to this handler.
  auto kept = c.Close([&](std::error_code const&) { ++called; });
  // The returned link is unlinked at once, so its wrapper stays in pending but no longer reaches
  // the handler that adds 10.
  c.Close([&](std::error_code const&) { called += 10; }).Unlink();
  ASSERT_EQ(c.pending.size(), 2u);
  // Firing both wrappers yields 1, not 11: only the still-linked handler runs.
  for (auto& h : c.pending) h(std::error_code());
  EXPECT_EQ(called, 1);
  // Not once-only: the implementation decides how often it completes.
  c.pending[0](std::error_code());
  EXPECT_EQ(called, 2);
  EXPECT_TRUE(kept.IsLinked());
}

TEST(DeviceAdvertiser, StartedFlagAndForms) {
  TestAdvertiser a;
  TestConnection c;
  using AS = Device::Advertiser::State;
  int emitted = 0;
  qorv::ScopedLink link = a.OnStateChanged([&](AS) { ++emitted; });
  // Starting does not count as started; Started and Stopping do; Stopped clears the flag.
  a.SetState(AS::Starting);
  EXPECT_FALSE(a.IsStarted());
  a.SetState(AS::Started);
  a.SetState(AS::Stopping);
  EXPECT_TRUE(a.IsStarted());
  a.SetState(AS::Stopped);
  a.SetState(AS::Stopped);
  EXPECT_FALSE(a.IsStarted());
  // Five SetState calls give four emissions because the second Stopped repeats the current state.
  EXPECT_EQ(emitted, 4);

  // The form without a connection forwards nullptr, which the optional records as a present null
  // value.
  auto l1 = a.Start([](std::error_code const&) {});
  EXPECT_EQ(a.startedWith, std::optional<Device::Connection*>(nullptr));
  auto l2 = a.Start(c, [](std::error_code const&) {});
  EXPECT_EQ(a.startedWith, std::optional<Device::Connection*>(&c));
  // SetData without a scan response passes a null rsp to SetDataImpl.
  auto l3 = a.SetData(Bytes{1}, [](std::error_code const&) {});
  EXPECT_FALSE(a.scanResponse.has_value());
  // An explicit empty Bytes arrives as a non-null pointer, so scanResponse holds an empty vector
  // rather than nullopt.
  auto l4 = a.SetData(Bytes{1}, Bytes{}, [](std::error_code const&) {});
  EXPECT_EQ(a.scanResponse, Bytes{});
}

TEST(DeviceGatts, ShortAddServiceIsAPrimaryTopLevelService) {
  TestGatts g;
  auto link = g.AddService(gatt::Uuid(std::string("180d")), true, [](std::uint32_t, std::error_code const&) {});
  EXPECT_TRUE(g.primary);
  EXPECT_FALSE(g.parent.has_value());
  // The profile already lists the service even though AddServiceImpl never calls its handler, so
  // the base records it without waiting for completion.
  EXPECT_NE(g.GetProfile().GetService(0), nullptr);
}

}  // namespace
}  // namespace qorv::bt_drivers
