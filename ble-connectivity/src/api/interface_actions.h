#pragma once
// The interface family of an Active session: the interface's state and
// address, the client's reservations (free counts, listing, create,
// recreate, destroy) and its scan, with the events ifStatusChanged,
// freeResvsChanged, scanResult and scanStopped.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bluetooth/interface.h"
#include "bluetooth/user.h"
#include "qorv/link.h"
#include "wrox4/contexts.h"
#include "wrox4/utils.h"

namespace qorv {

class InterfaceActions {
 public:
  using Context = std::shared_ptr<wrox4::exchange_ctx>;
  using Register = std::function<wrox4_utils::link(std::string const&, std::function<void(Context const&)>)>;
  using SendEvent = std::function<void(std::string const&, nlohmann::json const&)>;

  InterfaceActions(std::shared_ptr<Bluetooth::Interface::User> user, Register const& registerAction,
                   SendEvent sendEvent);
  InterfaceActions(InterfaceActions const&) = delete;
  InterfaceActions& operator=(InterfaceActions const&) = delete;

  // {"advertiser", "connection"}: the reservable slots still free.
  nlohmann::json MakeFreeResvsJson() const;
  // The payload of scanResult.
  static nlohmann::json MakeScanResultJson(Bluetooth::Interface::Device::ScanResult const& result);

 private:
  bool CanScan() const;
  void OnIfStatusGet(Context const& ctx);
  void OnIfAddrGet(Context const& ctx);
  void OnFreeResvsGet(Context const& ctx);
  void OnResvsGet(Context const& ctx);
  void OnResvCreate(Context const& ctx);
  void OnResvRecreate(Context const& ctx);
  // resvCreate, or resvRecreate when `replacing`.
  void CreateReservation(Context const& ctx, bool replacing);
  void OnResvDestroy(Context const& ctx);
  void OnScanStart(Context const& ctx);
  void OnScanStop(Context const& ctx);
  void OnIfStatusChanged(Bluetooth::Interface::Device::State state);
  void SendScanStopped(std::string const& reason);

  std::shared_ptr<Bluetooth::Interface::User> user_;
  std::shared_ptr<Bluetooth::Interface> interface_;
  SendEvent sendEvent_;
  ScopedLink stateLink_;
  ScopedLink freeResvsLink_;
  ScopedLink scanResultLink_;
  ScopedLink scanAbandonedLink_;
  std::vector<wrox4_utils::scoped_link> actionLinks_;
};

}  // namespace qorv
