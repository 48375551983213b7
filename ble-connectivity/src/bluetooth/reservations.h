#pragma once
// The reservations of one named user on one interface: slots of the
// interface kept for that user (and, when a target is named, for one peer),
// with a context only the client reads. They live in the user's storage
// record, so they outlive the client's session and restarts of the daemon.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "bluetooth/user.h"

namespace qorv {

class Bluetooth::Interface::User::Reservations : public Interface::Resource {
 public:
  // One reservation; never changes after construction (Recreate replaces it).
  class Reservation : public Interface::Reservation {
   public:
    Reservation(Resource::Type type, Address const& target, nlohmann::json context)
        : type_(type), target_(target), context_(std::move(context)) {}
    Resource::Type GetType() const override { return type_; }
    Address GetAddress() const override { return target_; }
    nlohmann::json GetContext() const override { return context_; }
    nlohmann::json const& Context() const { return context_; }

   private:
    Resource::Type type_;
    Address target_;
    nlohmann::json context_;
  };
  using Map = std::map<std::uint16_t, std::shared_ptr<Reservation>>;
  using Result = std::optional<std::pair<std::uint16_t, std::shared_ptr<Reservation>>>;

  // Loads the user's stored reservations on the interface; writes nothing.
  Reservations(std::string userId, std::shared_ptr<Interface> interface);
  // Drops this interface's stored entry when it holds nothing, and the
  // stored user when none of its entries holds anything.
  ~Reservations() override;
  Reservations(Reservations const&) = delete;
  Reservations& operator=(Reservations const&) = delete;

  Map const& GetAll() const { return reservations_; }
  std::shared_ptr<Reservation> Find(std::uint16_t id) const;
  // Refusals (BluetoothError): 5 no free slot, 2 invalid target, 3
  // unsupported target, 7 target reserved already, 18 no identifier left.
  Result Create(Reservation const& wanted, std::error_code& ec);
  // Replaces `id` by a new reservation under a new identifier; 8 for an
  // unknown id, else as Create. A refusal keeps the old reservation.
  Result Recreate(std::uint16_t id, Reservation const& wanted, std::error_code& ec);
  bool Remove(std::uint16_t id);

 private:
  bool CheckRoom(Resource::Type type, std::error_code& ec) const;
  bool CheckTarget(Resource::Type type, Address const& target, std::error_code& ec) const;
  Result Store(Reservation const& wanted);
  void Unstore(std::uint16_t id);

  std::string userId_;
  std::shared_ptr<Interface> interface_;
  Map reservations_;
};

}  // namespace qorv
