#pragma once
// Placeholder of the per-connection GATT server: every operation throws
// until the real one replaces this file.

#include <stdexcept>

#include "connection_impl.h"

namespace qorv::tavric::impl {

class bt_ctrl::connection::gatts final : public tavric::bt_ctrl::connection::gatts {
 public:
  explicit gatts(connection&) {}

  utils::link send_notify_on_characteristic_value_change(unsigned, bool, std::vector<std::uint8_t> const&,
                                                         callback const&) override { Fail(); }
  utils::link respond_on_characteristic_value_read(unsigned, std::vector<std::uint8_t> const&, error::gatt_proto,
                                                   callback const&) override { Fail(); }
  utils::link respond_on_descriptor_value_read(unsigned, std::vector<std::uint8_t> const&, error::gatt_proto,
                                               callback const&) override { Fail(); }
  utils::link respond_on_characteristic_value_write(unsigned, error::gatt_proto, callback const&) override { Fail(); }
  utils::link respond_on_descriptor_value_write(unsigned, error::gatt_proto, callback const&) override { Fail(); }
  utils::link set_characteristic_value_read_handler(unsigned, read_handler const&) override { Fail(); }
  utils::link set_descriptor_value_read_handler(unsigned, read_handler const&) override { Fail(); }
  utils::link set_characteristic_value_write_handler(unsigned, char_write_handler const&) override { Fail(); }
  utils::link set_descriptor_value_write_handler(unsigned, desc_write_handler const&) override { Fail(); }
  utils::link set_characteristic_value_read_handler(filter const&, read_handler const&) override { Fail(); }
  utils::link set_descriptor_value_read_handler(filter const&, read_handler const&) override { Fail(); }
  utils::link set_characteristic_value_write_handler(filter const&, char_write_handler const&) override { Fail(); }
  utils::link set_descriptor_value_write_handler(filter const&, desc_write_handler const&) override { Fail(); }
  utils::link set_characteristic_value_read_handler(read_handler const&) override { Fail(); }
  utils::link set_descriptor_value_read_handler(read_handler const&) override { Fail(); }
  utils::link set_characteristic_value_write_handler(char_write_handler const&) override { Fail(); }
  utils::link set_descriptor_value_write_handler(desc_write_handler const&) override { Fail(); }

 private:
  [[noreturn]] static void Fail() { throw std::logic_error("Not implemented"); }
};

}  // namespace qorv::tavric::impl
