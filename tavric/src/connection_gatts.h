#pragma once
// The GATT server as one connection sees it: the daemon announces each read
// and write of the peer as an event; a handler chosen by attribute handle
// (exact handle, then the first matching filter, then the default) takes it
// and answers through the respond operations. Value changes go to the peer
// as notifications or indications.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection_impl.h"

namespace qorv::tavric::impl {

class bt_ctrl::connection::gatts final : public tavric::bt_ctrl::connection::gatts {
 public:
  explicit gatts(connection& owner);
  gatts(gatts const&) = delete;
  gatts& operator=(gatts const&) = delete;

  // "success", "invalidHandle", ..., "unknown"; any other value throws
  // std::logic_error "Unknown GATT proto error".
  static std::string to_string(error::gatt_proto status);

  utils::link send_notify_on_characteristic_value_change(unsigned handle, bool indicate,
                                                         std::vector<std::uint8_t> const& value,
                                                         callback const& done) override;
  utils::link respond_on_characteristic_value_read(unsigned handle, std::vector<std::uint8_t> const& value,
                                                   error::gatt_proto status, callback const& done) override;
  utils::link respond_on_descriptor_value_read(unsigned handle, std::vector<std::uint8_t> const& value,
                                               error::gatt_proto status, callback const& done) override;
  utils::link respond_on_characteristic_value_write(unsigned handle, error::gatt_proto status,
                                                    callback const& done) override;
  utils::link respond_on_descriptor_value_write(unsigned handle, error::gatt_proto status,
                                                callback const& done) override;
  utils::link set_characteristic_value_read_handler(unsigned handle, read_handler const& handler) override;
  utils::link set_descriptor_value_read_handler(unsigned handle, read_handler const& handler) override;
  utils::link set_characteristic_value_write_handler(unsigned handle, char_write_handler const& handler) override;
  utils::link set_descriptor_value_write_handler(unsigned handle, desc_write_handler const& handler) override;
  utils::link set_characteristic_value_read_handler(filter const& match, read_handler const& handler) override;
  utils::link set_descriptor_value_read_handler(filter const& match, read_handler const& handler) override;
  utils::link set_characteristic_value_write_handler(filter const& match,
                                                     char_write_handler const& handler) override;
  utils::link set_descriptor_value_write_handler(filter const& match, desc_write_handler const& handler) override;
  utils::link set_characteristic_value_read_handler(read_handler const& handler) override;
  utils::link set_descriptor_value_read_handler(read_handler const& handler) override;
  utils::link set_characteristic_value_write_handler(char_write_handler const& handler) override;
  utils::link set_descriptor_value_write_handler(desc_write_handler const& handler) override;

  // The peer's requests, from the controller's event routing.
  void on_characteristic_value_read(unsigned handle, unsigned offset);
  void on_descriptor_value_read(unsigned handle, unsigned offset);
  void on_characteristic_value_write(unsigned handle, std::vector<std::uint8_t> const& data, unsigned offset,
                                     bool response_needed);
  void on_descriptor_value_write(unsigned handle, std::vector<std::uint8_t> const& data, unsigned offset);

  // The connection's state check, then the GATT server capability.
  std::error_code check() const;

 private:
  // The three groups of one kind of request.
  template <class Handler>
  struct handlers {
    std::map<unsigned, std::shared_ptr<Handler>> primary;
    std::list<std::pair<filter, std::shared_ptr<Handler>>> secondary;
    std::shared_ptr<Handler> fallback;
  };

  template <class Handler>
  utils::link add_primary(handlers<Handler>& group, unsigned handle, Handler const& handler);
  template <class Handler>
  utils::link add_secondary(handlers<Handler>& group, filter const& match, Handler const& handler);
  template <class Handler>
  utils::link add_default(handlers<Handler>& group, Handler const& handler);
  template <class Handler, class... A>
  static void invoke_handler(handlers<Handler> const& group, unsigned handle, A const&... args);

  utils::link send(char const* action, nlohmann::json body, char const* text, callback const& done);
  // As send, the request's payload made by `make` (connection handle) once
  // the request may go.
  template <class MakePayload>
  utils::link send_payload(char const* action, MakePayload const& make, char const* text, callback const& done);
  utils::link respond_on_att_value_read(char const* action, unsigned handle, std::vector<std::uint8_t> const& value,
                                        error::gatt_proto status, callback const& done);
  utils::link respond_on_att_value_write(char const* action, unsigned handle, error::gatt_proto status,
                                         callback const& done);

  connection& owner_;
  std::shared_ptr<utils::event_loop> loop_;
  handlers<read_handler> char_read_;
  handlers<read_handler> desc_read_;
  handlers<char_write_handler> char_write_;
  handlers<desc_write_handler> desc_write_;
};

}  // namespace qorv::tavric::impl
