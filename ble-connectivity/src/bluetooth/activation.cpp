// Putting a scheduled request on the radio and taking it off again.
#include <algorithm>

#include <asio/post.hpp>

#include "bluetooth/connection.h"
#include "bluetooth/error_text.h"
#include "bluetooth/interface.h"
#include "qorv/log.h"
#include "qorv/tie.h"

namespace qorv {

using Interface = Bluetooth::Interface;
using Connection = Interface::Connection;
using Advertiser = Interface::Advertiser;

namespace {

// An opening connection is protected long enough for every slot's
// connection to get through its own opening.
constexpr std::chrono::seconds kOpeningPerSlot(9);

}  // namespace

// Opening protection is the larger of the configured protection and nine seconds per connection
// resource. For example, with GetResourceCount reporting 4 connection resources and a 20 s
// protection, the result is max(20 s, 36 s) = 36 s.
Interface::Duration Interface::ConnectionOpeningProtection() const {
  Duration const perSlot = kOpeningPerSlot * GetResourceCount(Resource::Type::connection);
  return std::max(timing_.protection, perSlot);
}

// Re-applies the connection's current priority with the new timeout and adds an entry to
// activeConnections_. It then subscribes to the connection's states, so protection follows opening
// and opened and a closed state takes the entry out again. The lambda keeps the entry's iterator,
// so that entry must stay valid until the closed branch erases it.
void Interface::PrepareConnectionForActivation(std::shared_ptr<Connection> const& connection,
                                               std::optional<Duration> const& duration) {
  // The priority is unchanged, so SetPriority only restarts the priority timer and emits no
  // priority signal.
  connection->SetPriority(connection->GetPriority(), duration);
  auto entry = activeConnections_.emplace(activeConnections_.end());
  entry->connection = connection;
  // Held weakly so the subscription does not keep the connection alive; a handler firing after it
  // is gone does nothing.
  std::weak_ptr<Connection> weak = connection;
  entry->stateLink = connection->NotifyOnStateChange(TieHandler(
      [this, weak, entry](Connection::State state) {
        auto self = weak.lock();
        if (!self) return;
        switch (state) {
          case Connection::State::opening:
            // Opening gets the longer ConnectionOpeningProtection instead of the plain configured
            // protection.
            self->EnableProtection(ConnectionOpeningProtection());
            break;
          case Connection::State::opened:
            self->EnableProtection(timing_.protection);
            break;
          case Connection::State::closed:
            // Closed hands the connection to ReleaseLater, drops its active entry and schedules
            // resource processing, so that whatever it held can be handed on.
            ReleaseLater(self);
            activeConnections_.erase(entry);
            ScheduleResourceProcessing();
            break;
          default:
            break;
        }
      },
      token_));
}

// Same registration as for a connection, but starting and started both take the plain protection.
// For a connectable advertiser, its connection is registered too.
void Interface::PrepareAdvertiserForActivation(std::shared_ptr<Advertiser> const& advertiser,
                                               std::optional<Duration> const& advDuration,
                                               std::optional<Duration> const& connDuration) {
  advertiser->SetPriority(advertiser->GetPriority(), advDuration);
  auto entry = activeAdvertisers_.emplace(activeAdvertisers_.end());
  entry->advertiser = advertiser;
  std::weak_ptr<Advertiser> weak = advertiser;
  entry->stateLink = advertiser->NotifyOnStateChange(TieHandler(
      [this, weak, entry](Advertiser::State state) {
        auto self = weak.lock();
        if (!self) return;
        switch (state) {
          case Advertiser::State::starting:
          case Advertiser::State::started:
            self->EnableProtection(timing_.protection);
            break;
          case Advertiser::State::stopped:
            ReleaseLater(self);
            activeAdvertisers_.erase(entry);
            ScheduleResourceProcessing();
            break;
          default:
            break;
        }
      },
      token_));
  // The connection gets its own active entry and the connDuration timeout, separate from the
  // advertiser's.
  if (auto const& connection = advertiser->GetConnection()) PrepareConnectionForActivation(connection, connDuration);
}

void Interface::OpenConnection(std::shared_ptr<Connection> const& connection,
                               std::optional<Duration> const& duration) {
  // Registering comes first, so the opening state set next already reaches the subscription and
  // enables opening protection before the driver is asked to connect.
  PrepareConnectionForActivation(connection, duration);
  connection->OnStateChange(Connection::State::opening);
  std::weak_ptr<Connection> weak = connection;
  connection->GetDeviceConnection()->Connect(
      connection->GetAddress(), connection->GetPhy(),
      TieHandler(
          [this, weak](std::error_code const& ec) {
            // The driver's result goes to HandleConnectionAfterActivation, or nowhere if the
            // connection is already gone.
            if (auto self = weak.lock()) HandleConnectionAfterActivation(self, ec);
          },
          token_, weak));
}

void Interface::StartAdvertiser(std::shared_ptr<Advertiser> const& advertiser,
                                std::optional<Duration> const& advDuration,
                                std::optional<Duration> const& connDuration) {
  PrepareAdvertiserForActivation(advertiser, advDuration, connDuration);
  advertiser->OnStateChange(Advertiser::State::starting);
  std::weak_ptr<Advertiser> weak = advertiser;
  auto done = TieHandler(
      [this, weak](std::error_code const& ec) {
        if (auto self = weak.lock()) HandleAdvertiserAfterActivation(self, ec);
      },
      token_, weak);
  // For a connectable advertiser, the connection is marked opening and handed to the driver's
  // Start, so the advertiser listens for it; otherwise the plain Start is used.
  if (auto const& connection = advertiser->GetConnection()) {
    connection->OnStateChange(Connection::State::opening);
    advertiser->GetDeviceAdvertiser()->Start(*connection->GetDeviceConnection(), done);
  } else {
    advertiser->GetDeviceAdvertiser()->Start(done);
  }
}

void Interface::HandleConnectionAfterActivation(std::shared_ptr<Connection> const& connection,
                                                std::error_code const& ec, Advertiser const* listeningOn) {
  // On success there are two cases. If a close was asked for while opening was in flight, the
  // state is already closing and the close is done now. Otherwise a watch is installed so a later
  // closing state calls CloseConnection.
  if (!ec) {
    if (connection->GetState() == Connection::State::closing) {
      CloseConnection(connection);
      return;
    }
    std::weak_ptr<Connection> weak = connection;
    connection->NotifyOnStateChange(TieHandler(
        [this, weak](Connection::State state) {
          auto self = weak.lock();
          if (self && state == Connection::State::closing) CloseConnection(self);
        },
        token_, weak));
    return;
  }
  // On failure, one error line names the target: the peer for an outgoing connection, or the
  // advertiser it was listening on for an incoming one.
  auto line = Log::Error();
  line << logPrefix_;
  if (connection->GetDirection() == Connection::Direction::outgoing) {
    line << "Failed connect to [" << connection->GetAddress().ToString() << "][" << connection->GetId() << "] ";
  } else {
    line << "Failed to listen on advertiser ";
    // The driver may have reported the advertiser stopped, and so taken it
    // out of the registry, before the failed start.
    if (!listeningOn) {
      // Looks for the advertiser whose connection this is, only when the caller passed none; if
      // none is found, no advertiser is named.
      for (auto const& [id, advertiser] : advertisers_) {
        if (advertiser->GetConnection() == connection) {
          listeningOn = advertiser.get();
          break;
        }
      }
    }
    if (listeningOn) line << "[" << listeningOn->GetAddress().ToString() << "][" << listeningOn->GetId() << "] ";
  }
  line << "on phy [" << bt_drivers::ToString(connection->GetPhy()) << "] [" << ErrorCodeText(ec)
       << "]: " << ec.message() << std::endl;
  // Closed runs the subscription from PrepareConnectionForActivation, which releases the
  // connection and removes its active entry.
  connection->OnStateChange(Connection::State::closed);
}

void Interface::HandleAdvertiserAfterActivation(std::shared_ptr<Advertiser> const& advertiser,
                                                std::error_code const& ec) {
  // The advertiser's connection is settled first, with the same result and this advertiser for the
  // log. On failure that closes the connection, and the advertiser's own connection watch can
  // already move it to stopping before the code below runs.
  if (auto const connection = advertiser->GetConnection()) {
    HandleConnectionAfterActivation(connection, ec, advertiser.get());
  }
  if (!ec) {
    // A stop asked for while starting is carried out now that the driver has started.
    if (advertiser->GetState() == Advertiser::State::stopping) {
      StopAdvertiser(advertiser);
      return;
    }
    std::weak_ptr<Advertiser> weak = advertiser;
    advertiser->NotifyOnStateChange(TieHandler(
        [this, weak](Advertiser::State state) {
          auto self = weak.lock();
          if (self && state == Advertiser::State::stopping) StopAdvertiser(self);
        },
        token_, weak));
    return;
  }
  Log::Error() << logPrefix_ << "Failed to start advertiser [" << advertiser->GetAddress().ToString() << "]["
               << advertiser->GetId() << "] on phy [" << bt_drivers::ToString(advertiser->GetPhy()) << "] ["
               << ErrorCodeText(ec) << "]: " << ec.message() << std::endl;
  // Stopped runs the advertiser's subscription, which releases it and removes its active entry.
  advertiser->OnStateChange(Advertiser::State::stopped);
}

// A successful close is not handled here; the resulting states arrive through the driver's state
// notifications that the connection follows. A failed close is logged and resets the interface.
void Interface::CloseConnection(std::shared_ptr<Connection> const& connection) {
  std::weak_ptr<Connection> weak = connection;
  connection->GetDeviceConnection()->Close(TieHandler(
      [this, weak](std::error_code const& ec) {
        auto self = weak.lock();
        if (!ec || !self) return;
        Log::Error() << logPrefix_ << "Conn [" << self->GetName() << "]: Failed to close [" << ErrorCodeText(ec)
                     << "]: " << ec.message() << std::endl;
        Reset();
      },
      token_));
}

// As with CloseConnection: success shows up as driver state changes, and failure is logged and
// resets the interface.
void Interface::StopAdvertiser(std::shared_ptr<Advertiser> const& advertiser) {
  std::weak_ptr<Advertiser> weak = advertiser;
  advertiser->GetDeviceAdvertiser()->Stop(TieHandler(
      [this, weak](std::error_code const& ec) {
        auto self = weak.lock();
        if (!ec || !self) return;
        Log::Error() << logPrefix_ << "Adv [" << self->GetName() << "]: Failed to stop [" << ErrorCodeText(ec)
                     << "]: " << ec.message() << std::endl;
        Reset();
      },
      token_));
}

}  // namespace qorv
