// The setup GATT service: built anew in the controller's GATT database every
// time the controller becomes enabled, mirrored in the local tree, enabled
// only once every connection object has its session; and the answers every
// connection's GATT server gives to requests no link handles.

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <exception>

#include "api/api_wrox4_if.h"
#include "qorv/log.h"
#include "qorv/tie.h"
#include "server/ble_server.h"
#include "server/log_text.h"

namespace qorv {

namespace {

using tavric::gatt::attribute_permission;
using Property = tavric::gatt::characteristic::property;
using gatt_proto = tavric::error::gatt_proto;

// 128-bit UUID of the characteristic the phone reads from; it gets read, notify and indicate.
BleServer::Bytes const kReadUuid = {0xd5, 0x87, 0xc4, 0x7f, 0xac, 0x6e, 0x43, 0x88,
                                    0xa3, 0x1c, 0xe6, 0xcd, 0x38, 0x0b, 0xa0, 0x43};
// 128-bit UUID of the characteristic the phone writes to; it gets write only.
BleServer::Bytes const kWriteUuid = {0x92, 0x80, 0xf2, 0x6c, 0xa5, 0x6f, 0x43, 0xea,
                                     0xb7, 0x69, 0xd5, 0xd7, 0x32, 0xe1, 0xac, 0x67};
// Two-byte UUID of the descriptor added under each characteristic.
BleServer::Bytes const kCccdUuid = {0x29, 0x02};

}  // namespace

// Aborting the live waiter makes every handler still pending for it return early. Resetting
// preparation_ stops a final step that may already be posted. The waiter is held weakly here, so
// only one still owned by pending handlers is reached.
void BleServer::CancelPreparation() {
  if (auto waiter = waiter_.lock()) waiter->abort();
  waiter_.reset();
  preparation_.reset();
}

// Aborting the waiter keeps the other answers of this preparation from adding anything and keeps
// its final step from running. The controller reset then starts everything over.
void BleServer::FailPreparation(char const* what, Bytes const& uuid, std::error_code const& ec, Waiter& waiter) {
  Log::Error() << prefix_ << "Failed to add GATTS " << what << " [" << UpperHex(uuid) << "] " << ErrorText(ec)
               << std::endl;
  waiter.abort();
  ResetCtrl();
}

// Each request's handler owns a copy of the waiter. The final step is posted once the last of them
// is released, after the service, both characteristics and both descriptors have been answered.
void BleServer::PrepareGatts() {
  Log::Debug() << prefix_ << "Prepare GATTS" << std::endl;
  CancelPreparation();
  // The local tree is rebuilt from scratch, so handles of an earlier preparation do not linger.
  tree_.get_root().del_childs();
  tree_.get_root().set_enabled(true);
  // The final step runs from the loop, not from inside the library's
  // release of the last answer, and a later preparation or a state change
  // still stops it there.
  preparation_ = std::make_shared<char>();
  auto final_step = TieMember(&BleServer::OnGattsInitialPrepareDone, this, run_, preparation_);
  auto waiter = std::make_shared<Waiter>([io = io_, final_step] { asio::post(*io, final_step); });
  waiter_ = waiter;
  // false adds the service disabled. OnConnectionQueue enables it only after every connection
  // object has a session.
  ctrl_->get_gatts().add_service(tavric::gatt::uuid(service_uuid_), false, std::nullopt,
                                 TieHandler(
                                     [this, waiter](unsigned handle, std::error_code const& ec) {
                                       PrepareGattsAddServiceRespHandler(handle, ec, waiter);
                                     },
                                     run_));
}

void BleServer::PrepareGattsAddServiceRespHandler(unsigned handle, std::error_code const& ec,
                                                  std::shared_ptr<Waiter> const& waiter) {
  // A late answer for an earlier preparation: a service the controller did add is deleted again,
  // because the current preparation adds its own.
  if (!waiter->is_active()) {
    // Added for a preparation that no longer counts.
    if (!ec) ctrl_->get_gatts().del_service(handle, [](std::error_code const&) {});
    return;
  }
  if (ec) return FailPreparation("service", service_uuid_, ec, *waiter);
  auto* service = tree_.get_root().add_child(handle, tavric::gatt::uuid(service_uuid_));
  service->set_enabled(true);
  // The uuid reference stays valid in the copies captured below, since it refers to the
  // namespace-level constants.
  struct Spec {
    Bytes const& uuid;
    std::set<Property> properties;
    std::set<attribute_permission> permissions;
  };
  // Both characteristic requests go out at once, and each answer goes on by itself to ask for its
  // descriptor.
  for (Spec const& spec : {Spec{kReadUuid, {Property::read, Property::notify, Property::indicate},
                                {attribute_permission::read}},
                           Spec{kWriteUuid, {Property::write}, {attribute_permission::write}}}) {
    ctrl_->get_gatts().add_characteristic(
        tavric::gatt::uuid(spec.uuid), spec.properties, spec.permissions, handle,
        TieHandler(
            [this, waiter, service, spec](unsigned h, std::error_code const& e) {
              PrepareGattsAddCharaRespHandler(h, e, waiter, service, spec.uuid, spec.properties, spec.permissions);
            },
            run_));
  }
}

void BleServer::PrepareGattsAddCharaRespHandler(unsigned handle, std::error_code const& ec,
                                                std::shared_ptr<Waiter> const& waiter,
                                                tavric::gatt::service* service, Bytes const& uuid,
                                                std::set<Property> const& properties,
                                                std::set<attribute_permission> const& permissions) {
  // Stale or aborted preparation: the characteristic is neither mirrored nor given a descriptor.
  if (!waiter->is_active()) return;
  if (ec) return FailPreparation("characteristic", uuid, ec, *waiter);
  auto* characteristic = service->add_characteristic(handle, tavric::gatt::uuid(uuid));
  characteristic->add_properties(properties);
  characteristic->add_permissions(permissions);
  // Each characteristic gets one descriptor that is both readable and writable.
  std::set<attribute_permission> const cccd = {attribute_permission::read, attribute_permission::write};
  ctrl_->get_gatts().add_descriptor(tavric::gatt::uuid(kCccdUuid), cccd, handle,
                                    TieHandler(
                                        [this, waiter, characteristic, cccd](unsigned h, std::error_code const& e) {
                                          PrepareGattsAddDescRespHandler(h, e, waiter, characteristic, kCccdUuid,
                                                                         cccd);
                                        },
                                        run_));
}

void BleServer::PrepareGattsAddDescRespHandler(unsigned handle, std::error_code const& ec,
                                               std::shared_ptr<Waiter> const& waiter,
                                               tavric::gatt::characteristic* characteristic, Bytes const& uuid,
                                               std::set<attribute_permission> const& permissions) {
  if (!waiter->is_active()) return;
  if (ec) return FailPreparation("descriptor", uuid, ec, *waiter);
  characteristic->add_descriptor(handle, tavric::gatt::uuid(uuid))->add_permissions(permissions);
}

void BleServer::OnGattsInitialPrepareDone() {
  // Releasing the token marks that this step has now run.
  preparation_.reset();
  auto const* service = GetService();
  max_chunk_ = ctrl_->get_capabilities().gatt_server_char_value_max_len;
  // Each own object gets its session now, before the service is enabled. The close callback holds
  // the object weakly, so it neither keeps the object alive nor acts once the object is gone.
  for (auto const& conn : own_conns_) {
    std::weak_ptr<bt_ctrl::connection> weak = conn;
    AddSession(MakeLink(conn, *service, [weak] {
      if (auto c = weak.lock()) c->close([](std::error_code const&) {});
    }));
  }
  // enable_link_ holds the pending queue request and is reused later for the enable request.
  enable_link_ = ctrl_->get_connection_queue(TieMember(&BleServer::OnConnectionQueue, this, run_));
}

// Example: a queue of one foreign object and one own object gives one external session. The own
// object keeps the single session it already has.
void BleServer::OnConnectionQueue(bt_ctrl::connection_queue const& queue, std::error_code const& ec) {
  if (ec) {
    Log::Error() << prefix_ << "Failed to get connection queue " << ErrorText(ec) << std::endl;
    ResetCtrl();
    return;
  }
  for (auto const& [conn, position] : queue) {
    // The own objects have their sessions already.
    bool own = false;
    // Own objects are recognised by pointer identity.
    for (auto const& mine : own_conns_) own = own || mine == conn;
    if (!own) AddExteranlDev(conn);
  }
  // Subscribed only after the queued objects are handled, so objects announced from now on also
  // get external sessions.
  new_conn_link_ = ctrl_->notify_on_new_connection(TieMember(&BleServer::AddExteranlDev, this, object_));
  // Enabling is the last step, and its handler starts advertising.
  enable_link_ = ctrl_->get_gatts().enable_service(GetService()->get_handle(), true,
                                                   TieMember(&BleServer::OnServiceEnabled, this, run_));
}

void BleServer::OnServiceEnabled(std::error_code const& ec) {
  if (ec) {
    Log::Error() << prefix_ << "Failed to enable GATTS service [" << UpperHex(service_uuid_) << "] "
                 << ErrorText(ec) << std::endl;
    ResetCtrl();
    return;
  }
  // The service is ready, so advertising may start now.
  ManageAdv();
}

// Fallback answers on one connection's GATT server, always with an empty value. Handles outside
// the local tree get invalid_handle; handles in the tree that no link takes get read_not_permitted
// or write_not_permitted. Example: a read of handle 999 gets invalid_handle, and a read of the
// service handle gets read_not_permitted.
void BleServer::SetBaseGattsHandlers(bt_ctrl::connection::gatts& gatts) {
  auto const done = TieMember(&BleServer::DefaultErrorHandler, this, object_);
  std::weak_ptr<void> object = object_;
  // Once the server object is gone, every handle counts as unknown and gets invalid_handle.
  auto const ours = [this, object](unsigned handle) {
    return !object.expired() && tree_.find_attribute(handle).has_value();
  };
  // Each factory makes a handler that answers with one fixed status.
  auto read_char = [&gatts, done](gatt_proto status) {
    return [&gatts, done, status](unsigned handle, unsigned) {
      gatts.respond_on_characteristic_value_read(handle, {}, status, done);
    };
  };
  auto read_desc = [&gatts, done](gatt_proto status) {
    return [&gatts, done, status](unsigned handle, unsigned) {
      gatts.respond_on_descriptor_value_read(handle, {}, status, done);
    };
  };
  auto write_char = [&gatts, done](gatt_proto status) {
    return [&gatts, done, status](unsigned handle, Bytes const&, unsigned, bool respond) {
      // A write without response expects no answer, so none is sent.
      if (respond) gatts.respond_on_characteristic_value_write(handle, status, done);
    };
  };
  auto write_desc = [&gatts, done](gatt_proto status) {
    return [&gatts, done, status](unsigned handle, Bytes const&, unsigned) {
      gatts.respond_on_descriptor_value_write(handle, status, done);
    };
  };
  // The registrations last as long as the GATT server; the links that the
  // frame layer holds for its exact handles take precedence over both kinds.
  gatts.set_characteristic_value_read_handler(read_char(gatt_proto::invalid_handle));
  gatts.set_descriptor_value_read_handler(read_desc(gatt_proto::invalid_handle));
  gatts.set_characteristic_value_write_handler(write_char(gatt_proto::invalid_handle));
  gatts.set_descriptor_value_write_handler(write_desc(gatt_proto::invalid_handle));
  // Registered with the ours predicate, these take the handles in the local tree away from the
  // catch-all handlers above.
  gatts.set_characteristic_value_read_handler(ours, read_char(gatt_proto::read_not_permitted));
  gatts.set_descriptor_value_read_handler(ours, read_desc(gatt_proto::read_not_permitted));
  gatts.set_characteristic_value_write_handler(ours, write_char(gatt_proto::write_not_permitted));
  gatts.set_descriptor_value_write_handler(ours, write_desc(gatt_proto::write_not_permitted));
}

void BleServer::DefaultErrorHandler(std::error_code const& ec) {
  // Successful answers, and failures after the server stopped, are ignored. Any other failure
  // resets the controller.
  if (!ec || !run_) return;
  Log::Error() << prefix_ << "Failed " << ErrorText(ec) << std::endl;
  ResetCtrl();
}

}  // namespace qorv
