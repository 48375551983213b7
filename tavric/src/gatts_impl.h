#pragma once
// The client's view of the daemon's GATT server database: the editing
// requests, a local copy of the whole database built by walking it with the
// daemon's query actions, and the daemon's database-changed notification.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "bt_ctrl_impl.h"

namespace qorv::tavric::impl {

class bt_ctrl::gatts final : public tavric::bt_ctrl::gatts {
 public:
  explicit gatts(bt_ctrl& owner);
  ~gatts() override;
  gatts(gatts const&) = delete;
  gatts& operator=(gatts const&) = delete;

  // Releasing the link of a sync call suppresses its callback, also after
  // a pass took it; a pass starts only for callbacks somebody still wants.
  utils::link sync(callback const& done) override;
  gatt::profile const& get_profile() const override { return *profile_; }
  utils::link add_service(gatt::uuid const& id, bool enabled, std::optional<unsigned> parent,
                          handle_callback const& done) override;
  utils::link del_service(unsigned handle, callback const& done) override;
  utils::link add_service_reference(unsigned handle, unsigned parent, callback const& done) override;
  utils::link del_service_reference(unsigned handle, unsigned parent, callback const& done) override;
  utils::link enable_service(unsigned handle, bool enabled, callback const& done) override;
  utils::link add_characteristic(gatt::uuid const& id, std::set<gatt::characteristic::property> const& properties,
                                 std::set<gatt::attribute_permission> const& permissions, unsigned service_handle,
                                 handle_callback const& done) override;
  utils::link del_characteristic(unsigned handle, callback const& done) override;
  utils::link add_descriptor(gatt::uuid const& id, std::set<gatt::attribute_permission> const& permissions,
                             unsigned characteristic_handle, handle_callback const& done) override;
  utils::link del_descriptor(unsigned handle, callback const& done) override;
  utils::link notify_on_updated(std::function<void(std::set<unsigned> const&)> const& handler) const override;

  // Ends the running pass and every waiting sync with `code` and empties
  // the profile.
  void abort(std::error_code const& code);
  // The daemon's "gattsDbUpdated".
  void on_updated(std::set<unsigned> const& handles);
  // Inappropriate state unless enabled; unsupported functionality without
  // the GATT server.
  std::error_code check() const;

 private:
  using pass_waiter = misc::waiter<std::function<void(std::error_code const&)>>;
  // A sync callback and whether its caller still wants it.
  struct sync_request {
    callback call;
    std::weak_ptr<void> wanted;
  };

  // One editing request: refused later without sending when check fails;
  // the add requests' callbacks get the reply's "handle".
  utils::link send_request(char const* action, nlohmann::json const& body, char const* text, callback const& done);
  utils::link send_add(char const* action, nlohmann::json const& body, bool check_reply, char const* text,
                       handle_callback const& done, bool reads_handle = true);

  void sync_impl();
  void complete_pass(std::vector<sync_request> const& taken, std::error_code code);
  // Sends one query of the running pass; `step` reads its successful reply.
  void query(std::shared_ptr<pass_waiter> const& waiter, char const* action, nlohmann::json const& body,
             std::function<void(nlohmann::json const&)> const& step);
  void visit_service(std::shared_ptr<pass_waiter> const& waiter, unsigned handle, gatt::service* parent);
  void query_characteristic(std::shared_ptr<pass_waiter> const& waiter, unsigned handle, gatt::service* owner);
  void query_descriptor(std::shared_ptr<pass_waiter> const& waiter, unsigned handle, gatt::characteristic* owner);

  bt_ctrl& owner_;
  std::shared_ptr<utils::event_loop> const& loop_;
  std::unique_ptr<gatt::profile> profile_;
  std::unique_ptr<gatt::profile> next_profile_;
  std::weak_ptr<pass_waiter> sync_waiter_;
  std::vector<sync_request> sync_requests_;
  mutable misc::signal<void, std::set<unsigned> const&> updated_signal_;
};

}  // namespace qorv::tavric::impl
