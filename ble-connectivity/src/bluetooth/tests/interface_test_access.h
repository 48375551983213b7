// Puts requests straight into an interface's lists and reads its flags, to
// plan on states built by a test or a benchmark.
#pragma once

#include <asio/steady_timer.hpp>

#include "bluetooth/connection.h"
#include "bluetooth/interface.h"

namespace qorv {

namespace bluetoothdetail {

struct InterfaceTestAccess {
  using Interface = Bluetooth::Interface;
  static void AddActive(Interface& i, std::shared_ptr<Interface::Connection> const& c) {
    i.activeConnections_.emplace_back();
    i.activeConnections_.back().connection = c;
  }
  static void AddActive(Interface& i, std::shared_ptr<Interface::Advertiser> const& a) {
    i.activeAdvertisers_.emplace_back();
    i.activeAdvertisers_.back().advertiser = a;
  }
  static Interface::ConnectionList ActiveConnections(Interface const& i) {
    Interface::ConnectionList out;
    for (auto const& ctx : i.activeConnections_) out.push_back(ctx.connection);
    return out;
  }
  static Interface::AdvertiserList ActiveAdvertisers(Interface const& i) {
    Interface::AdvertiserList out;
    for (auto const& ctx : i.activeAdvertisers_) out.push_back(ctx.advertiser);
    return out;
  }
  // What is left of a protection period (zero when none runs).
  static Interface::Duration ProtectionLeft(SlotHolder const& holder) {
    if (!holder.protected_ || !holder.protectionTimer_) return Interface::Duration::zero();
    return holder.protectionTimer_->expiry() - asio::steady_timer::clock_type::now();
  }
  static bool ProcessingScheduled(Interface const& i) { return i.processingScheduled_; }
  static void SetLastConnectionId(Interface& i, std::uint16_t id) { i.lastConnectionId_ = id; }
  static Interface::Duration OpeningProtection(Interface const& i) { return i.ConnectionOpeningProtection(); }
  static void Match(Interface const& i, Interface::Swaps& plan, Interface::ConnectionList& held,
                    Interface::AdvertiserList& heldAdvertisers) {
    i.MatchConnectableSwaps(plan, held, heldAdvertisers);
  }
};

}  // namespace bluetoothdetail

}  // namespace qorv
