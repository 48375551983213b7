#pragma once
// The setup link bound to one connection object of the controller client:
// the object's states and address reach the link, the phone's requests on the
// setup service's two characteristics and their CCCDs reach the frame layer,
// and the frame layer's chunks and answers go back through the connection's
// GATT server.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/ble_connection.h"
#include "link/setup_service.h"
#include "qorv/link.h"
#include "tavric/bt_ctrl.h"

namespace asio {
class io_context;
}

namespace qorv {

// A registration of the controller client as the daemon's own link.
Link FromTavricLink(tavric::utils::link link);

// How a connection object is named in log lines while no phone address is
// known: the object's address as an output stream prints a pointer.
std::string ConnectionIdentity(void const* object);

class TavricBleConnection : public BleConnection {
public:
  using connection = tavric::bt_ctrl::connection;

  // Throws std::runtime_error "BLE Proto: ..." when `service` does not hold
  // the setup characteristics the frame layer needs. `options.max_chunk` is
  // the controller's largest characteristic value.
  TavricBleConnection(std::shared_ptr<asio::io_context> io, std::shared_ptr<connection const> conn,
                      tavric::gatt::service const& service, std::function<void()> on_close, Options options);
  ~TavricBleConnection() override;

private:
  TavricBleConnection(std::shared_ptr<asio::io_context> io, std::shared_ptr<connection const> conn,
                      SetupServiceHandles const& handles, std::function<void()> on_close, Options options);
  void RegisterGattHandlers();
  void OnState(connection::state state);
  void OnAnswered(std::error_code const& ec);

  std::shared_ptr<connection const> conn_;
  SetupServiceHandles handles_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::vector<tavric::utils::scoped_link> gatt_links_;
  tavric::utils::scoped_link state_link_;
  tavric::utils::scoped_link address_link_;
};

}  // namespace qorv
