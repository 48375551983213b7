/*
 * Implements one user's scan request and the interface's single radio scan that serves every
 * started request. Start subscribes the request to the device's results, filters them by the
 * request's own PHYs, and asks the interface to UpdateScan. UpdateScan takes the union of PHYs and
 * the OR of the active flags over all users' started requests, then starts or stops the radio
 * through StartScan and StopScan. scanLink_ keeps at most one device operation in flight; each
 * completion compares what it did with what is wanted now and chains the next operation. A failed
 * operation asks for one interface reset, and a start refused again after that reset abandons
 * every started request.
 */
#include "bluetooth/scan.h"

#include <stdexcept>
#include <vector>

#include "bluetooth/error_text.h"
#include "qorv/log.h"
#include "qorv/tie.h"

namespace qorv {

using Interface = Bluetooth::Interface;
using Scan = Interface::User::Scan;

Scan::Scan(std::shared_ptr<Interface> interface) : interface_(std::move(interface)) {}

// Stopping here drops this request's PHYs and active flag from the radio scan before the request
// goes away.
Scan::~Scan() { Stop(); }

void Scan::SetPhys(std::set<Phy> const& phys) {
  // Every check runs before the assignment, so a throw leaves the previous PHYs in place.
  if (phys.empty()) throw std::runtime_error(interface_->GetLogPrefix() + "Can't set empty phy list for scan");
  auto const& supported = interface_->GetCapabilities().scanPhys;
  for (Phy phy : phys) {
    if (supported.count(phy) == 0) {
      throw std::runtime_error(interface_->GetLogPrefix() + "Can't scan on unsupported phy [" +
                               bt_drivers::ToString(phy) + "]");
    }
  }
  phys_ = phys;
}

void Scan::SetActive(bool active) {
  // Only passive scanning needs a capability; asking for active scanning is always accepted.
  if (!active && !interface_->GetCapabilities().passiveScan) {
    throw std::runtime_error(interface_->GetLogPrefix() + "Can't set pasive scan");
  }
  active_ = active;
}

void Scan::Start() {
  // A repeated Start keeps the single device subscription but still re-evaluates the radio scan,
  // so a change to PHYs or the active flag made while started can be pushed this way.
  if (!started_) {
    started_ = true;
    resultLink_ = interface_->GetDevice()->NotifyOnScanResult([this](ScanResult const& result) {
      // phys_ is read when each result arrives, so a later SetPhys changes the filter without
      // subscribing again.
      if (phys_.count(result.phy) != 0) resultSignal_.Emit(result);
    });
  }
  interface_->UpdateScan();
}

void Scan::Stop() {
  if (!started_) return;
  started_ = false;
  // Replacing the scoped link ends the device subscription, so no further results reach this
  // request.
  resultLink_ = Link();
  interface_->UpdateScan();
}

void Scan::Abandon() {
  if (!started_) return;
  started_ = false;
  // There is no UpdateScan here, unlike Stop: OnScanFailed has already cleared the interface's
  // scan state before it abandons requests.
  resultLink_ = Link();
  abandonedSignal_.Emit();
}

qorv::Link Scan::NotifyOnScanResult(std::function<void(ScanResult const&)> const& handler) {
  return resultSignal_.Connect(handler);
}

qorv::Link Scan::NotifyOnAbandoned(std::function<void()> const& handler) { return abandonedSignal_.Connect(handler); }

// ---- the interface's radio scan ----

void Interface::UpdateScan() {
  // While the device is not enabled nothing is recomputed, and scanning_, scanActive_ and
  // scanPhys_ keep their last values.
  if (GetState() != Device::State::Enabled) return;
  std::set<Phy> phys;
  bool active = false;
  bool scanning = false;
  for (auto const& [id, user] : users_) {
    auto const* scan = user->GetScan();
    if (scan == nullptr || !scan->IsStarted()) continue;
    phys.insert(scan->GetPhys().begin(), scan->GetPhys().end());
    active = active || scan->IsActive();
    scanning = true;
  }
  // Returns when nothing the radio uses has changed. While not scanning, the active flag and PHYs
  // are ignored. For example, with the radio off, stopping one of two requests that are already
  // stopped changes nothing here.
  if (scanning == scanning_ && (!scanning || (active == scanActive_ && phys == scanPhys_))) return;
  bool const wasScanning = scanning_;
  scanning_ = scanning;
  scanActive_ = active;
  scanPhys_ = std::move(phys);
  // The operation in flight re-evaluates when it completes.
  if (scanLink_.IsLinked()) return;
  // A radio that was scanning always stops first, and StopScan's completion starts it again when
  // scanning_ is still set. A change of PHYs while scanning therefore becomes a stop followed by a
  // start.
  if (wasScanning) {
    StopScan();
  } else if (scanning_) {
    StartScan();
  }
}

void Interface::StartScan() {
  // These are copies, so the completion can compare the settings it started with against the
  // settings wanted by then.
  auto const phys = scanPhys_;
  bool const active = scanActive_;
  scanLink_ = device_->StartScan(phys, active, TieHandler(
                                                   [this, phys, active](std::error_code const& ec) {
                                                     // The scan link stays set on failure, which blocks
                                                     // UpdateScan from issuing more operations until
                                                     // OnScanFailed decides.
                                                     if (ec) return OnScanFailed(true, ec);
                                                     scanLink_ = Link();
                                                     scanResetAsked_ = false;
                                                     // The wanted state moved on during the start, so the
                                                     // radio stops. The stop completion restarts with the
                                                     // new settings if scanning is still wanted.
                                                     if (scanning_ && scanPhys_ == phys && scanActive_ == active) {
                                                       return;
                                                     }
                                                     StopScan();
                                                   },
                                                   token_));
}

void Interface::StopScan() {
  scanLink_ = device_->StopScan(TieHandler(
      [this](std::error_code const& ec) {
        if (ec) return OnScanFailed(false, ec);
        scanLink_ = Link();
        // A start requested while the stop was in flight is carried out here.
        if (scanning_) StartScan();
      },
      token_));
}

void Interface::OnScanFailed(bool starting, std::error_code const& ec) {
  // A device that left the enabled state dropped the operation already.
  if (GetState() != Device::State::Enabled) return;
  Log::Error() << logPrefix_ << "Failed to " << (starting ? "start" : "stop") << " scan [" << ErrorCodeText(ec)
               << "]: " << ec.message() << std::endl;
  // A failed stop, or a first failed start, asks for a reset. Only a start that fails while a
  // reset is already asked goes on to abandon. A successful start clears the flag.
  if (!(starting && scanResetAsked_)) {
    // The scan link stays in flight until the reset takes the device out of
    // the enabled state.
    scanResetAsked_ = true;
    Reset();
    return;
  }
  // Each reset drops every connection of every user: a radio that refuses
  // to scan again right after one is not reset in a loop. The users' scans
  // end instead; a new start tries again.
  Log::Error() << logPrefix_ << "Scan refused again after a reset: scanning stopped for all users" << std::endl;
  // Clearing the link and state means the next Start computes from "not scanning" and issues a
  // fresh StartScan.
  scanLink_ = Link();
  scanResetAsked_ = false;
  scanning_ = false;
  scanActive_ = false;
  scanPhys_.clear();
  // The started requests are collected first, so handlers that run from Abandon's signal do not
  // run while users_ is being walked.
  std::vector<User::Scan*> started;
  for (auto const& [id, user] : users_) {
    auto* scan = user->GetScan();
    if (scan != nullptr && scan->IsStarted()) started.push_back(scan);
  }
  for (auto* scan : started) scan->Abandon();
}

}  // namespace qorv
