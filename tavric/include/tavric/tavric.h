#pragma once
// libtavric, the client library of the BLE controller daemon's API: an
// asynchronous object model of the controller over one TCP connection, run
// on an event loop the caller supplies.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "tavric/bt_ctrl.h"
#include "tavric/error.h"
#include "tavric/gatt.h"
#include "tavric/misc.h"
#include "tavric/misc_links.h"
#include "tavric/utils/event_loop.h"
#include "tavric/utils/ip_address.h"
#include "tavric/version.h"

namespace qorv::tavric {

// The controller object for the daemon at `address`:`port`. Without a client
// identifier the session is anonymous. It does not connect: the first enable
// or reset does.
std::shared_ptr<bt_ctrl> create_bt_ctrl(std::shared_ptr<utils::event_loop> const& loop,
                                        std::optional<std::array<std::uint8_t, 16>> const& client_id,
                                        utils::ip_address const& address, std::uint16_t port);

}  // namespace qorv::tavric
