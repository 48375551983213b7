#pragma once
// One user's scan request: the PHYs it wants to hear and whether it scans
// actively. The interface runs one radio scan for all started requests and
// hands each result to the requests whose PHYs include the result's.

#include <functional>
#include <memory>
#include <set>

#include "bluetooth/user.h"
#include "qorv/link.h"
#include "qorv/signal.h"

namespace qorv {

class Bluetooth::Interface::User::Scan {
 public:
  using ScanResult = Device::ScanResult;

  explicit Scan(std::shared_ptr<Interface> interface);
  ~Scan();
  Scan(Scan const&) = delete;
  Scan& operator=(Scan const&) = delete;

  // Throws std::runtime_error for an empty set or a PHY the interface does
  // not scan on; neither touches the radio scan.
  void SetPhys(std::set<Phy> const& phys);
  std::set<Phy> const& GetPhys() const { return phys_; }
  // Throws std::runtime_error for passive scanning without the capability.
  void SetActive(bool active);
  bool IsActive() const { return active_; }
  // Both re-evaluate the radio scan of the interface.
  void Start();
  void Stop();
  bool IsStarted() const { return started_; }
  qorv::Link NotifyOnScanResult(std::function<void(ScanResult const&)> const& handler);
  // The interface gave up scanning (the radio kept refusing to scan): the
  // request is stopped already when this is emitted.
  qorv::Link NotifyOnAbandoned(std::function<void()> const& handler);

 private:
  friend class Bluetooth::Interface;
  void Abandon();

  std::shared_ptr<Interface> interface_;
  qorv::Signal<void, ScanResult const&> resultSignal_;
  qorv::Signal<void> abandonedSignal_;
  std::set<Phy> phys_{Phy::Le1M};
  bool active_ = false;
  bool started_ = false;
  qorv::ScopedLink resultLink_;
};

}  // namespace qorv
