#pragma once
// What the connection and advertiser tables share.

#include "bt_ctrl_impl.h"

namespace qorv::tavric::impl {

// The daemon's queue as users see it: each position with its object, the
// one the controller holds before the one in the handle index; positions
// without an object are left out.
template <class Queue, class Held, class Index>
Queue ToObjectQueue(bt_ctrl::handle_queue const& positions, Held const& held, Index const& by_handle) {
  Queue queue;
  for (auto const& [handle, position] : positions) {
    if (auto const found = held.find(handle); found != held.end()) queue.emplace(found->second, position);
  }
  for (auto const& [handle, position] : positions) {
    auto const found = by_handle.find(handle);
    if (found == by_handle.end()) continue;
    if (auto const object = found->second.lock()) queue.emplace(object, position);
  }
  return queue;
}

}  // namespace qorv::tavric::impl
