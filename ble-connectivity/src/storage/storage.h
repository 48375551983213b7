#pragma once
// The reservations of the named users, kept across restarts of the daemon in
// one JSON file. The record tree below lives on the main event loop; every
// change to it is written to the file about a second later, on a thread of
// its own, at most once per five seconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bt_drivers/device_types.h"
#include "qorv/jsonpack.h"

namespace asio {
class io_context;
}

namespace qorv {

class Storage {
 public:
  using Clock = std::chrono::steady_clock;

  // How long saving waits; only tests choose other values than these.
  struct Timing {
    Clock::duration save_delay = std::chrono::seconds(1);
    Clock::duration min_save_interval = std::chrono::seconds(5);
    Clock::duration write_timeout = std::chrono::seconds(90);
  };

  class Users;

  // A reservation's context sits seven levels down in the file (root, users,
  // user, bt-ifaces, interface, reservations, reservation), and the file is
  // read back with the one nesting limit: a deeper context could be stored
  // but never loaded again.
  static constexpr std::size_t kMaxContextDepth = jsonpack::kMaxJsonDepth - 7;

  // The root record: {"birth", "revision", "stamp", "users"}.
  class Data : public jsonpack::Object {
   public:
    Data(Storage& storage, Users& users, std::string stamp);

    // The first write of the content sets "birth"; every write advances
    // "revision".
    void Touch();

    std::string const& GetStamp() const { return stamp_; }
    std::uint32_t GetRevision() const { return revision_; }
    std::uint32_t GetBirth() const { return birth_; }

   protected:
    void DoUnpack(nlohmann::json const& json) override;

   private:
    Storage& storage_;
    std::string stamp_;
    std::uint32_t revision_ = 0;
    std::uint32_t birth_ = 0;
  };

  // Users by client identifier; packs as null when empty.
  class Users : public jsonpack::Packer {
   public:
    class User;
    using Map = std::map<std::string, std::shared_ptr<User>>;

    explicit Users(Storage& storage) : storage_(storage) {}

    std::shared_ptr<User> Find(std::string const& id) const;
    // Null when the id is taken.
    std::shared_ptr<User> Add(std::string const& id);
    bool Remove(std::string const& id);
    void Clear();
    Map GetAll() const { return users_; }

    void OnRecordChanged();
    // A record below could not be read and was left out; `error` names its
    // key path from inside this record.
    void OnRecordSkipped(jsonpack::Object::Exception error);

   protected:
    void DoPack(nlohmann::json& json) const override;
    void DoUnpack(nlohmann::json const& json) override;

   private:
    Storage& storage_;
    Map users_;
    // The user being unpacked, for the key path of what it skips.
    std::string const* unpacking_ = nullptr;
  };

  Storage(std::shared_ptr<asio::io_context> io, std::string path, std::string bak_path,
          std::string preserver_exe, std::string stamp);
  // Saves once more; waits first for a write still running, so that the
  // newest content is the one left at the path.
  ~Storage();
  Storage(Storage const&) = delete;
  Storage& operator=(Storage const&) = delete;

  Users& GetUsers() { return users_; }
  Data const& GetData() const { return data_; }

  void SetTiming(Timing const& timing) { timing_ = timing; }

  // Automatic saving; the application switches it off when it shuts down.
  void EnableSave(bool on);

  // Synchronous save on the calling thread; errors propagate.
  void Save();

  // One write: bak path, flushed to disk, renamed onto path, then the
  // preserver (if any) run with path as its one argument. Throws on failure.
  static void SaveToFile(std::shared_ptr<nlohmann::json const> json, std::string const& path,
                         std::string const& bak_path, std::string const& preserver_exe);

  // Called by the record tree after every change.
  void OnRecordChanged();
  // Called by the record tree for each record that a load leaves out because
  // it cannot be read; `error` names its key path.
  void OnRecordSkipped(jsonpack::Object::Exception const& error);

 private:
  struct Timers;
  struct WriteTracker;

  void Load();
  // True when records were left out.
  bool ReadFile(std::string const& file);
  void KeepAside(std::string const& file, bool copy);
  void ScheduleSave(Clock::duration delay, bool async);
  void AsyncSave();
  void ProceedAsyncSave();
  void SaveStep();
  void OnWriteDone(std::weak_ptr<void> const& request, std::optional<bool> result,
                   std::string const& error);
  void WaitForRunningWrite();

  std::shared_ptr<asio::io_context> io_;
  std::string path_;
  std::string bak_path_;
  std::string preserver_exe_;
  std::string stamp_;
  Timing timing_;
  bool loaded_ = false;
  bool save_enabled_ = true;
  bool save_scheduled_ = false;
  bool writing_ = false;
  Clock::time_point earliest_next_save_{};
  std::shared_ptr<void> save_request_;
  std::unique_ptr<Timers> timers_;
  std::shared_ptr<WriteTracker> running_write_;
  Users users_;
  Data data_;
  std::shared_ptr<nlohmann::json const> snapshot_;
  // Texts of the records the file being read left out.
  std::vector<std::string> skipped_;
  std::shared_ptr<void> lifetime_;
};

namespace storagedetail {
// Built before the jsonpack::Object base that registers it as a member.
struct OwnedPacker {
  std::unique_ptr<jsonpack::Packer> packer;
};
}  // namespace storagedetail

// One stored user: {"bt-ifaces": ...}, or null without interface entries.
class Storage::Users::User : private storagedetail::OwnedPacker, public jsonpack::Object {
 public:
  class BtIfaces;

  explicit User(Users& users);
  ~User() override;

  BtIfaces& GetBtIfaces();
  void OnRecordChanged() { users_.OnRecordChanged(); }
  void OnRecordSkipped(jsonpack::Object::Exception error);

 private:
  Users& users_;
};

// A user's entries by interface name; packs as null when empty.
class Storage::Users::User::BtIfaces : public jsonpack::Packer {
 public:
  class BtIface;
  using Map = std::map<std::string, std::shared_ptr<BtIface>>;

  explicit BtIfaces(User& user) : user_(user) {}

  std::shared_ptr<BtIface> Find(std::string const& name) const;
  std::shared_ptr<BtIface> Add(std::string const& name);
  bool Remove(std::string const& name);
  void Clear();
  Map GetAll() const { return ifaces_; }

  void OnRecordChanged() { user_.OnRecordChanged(); }
  void OnRecordSkipped(jsonpack::Object::Exception error);

 protected:
  void DoPack(nlohmann::json& json) const override;
  void DoUnpack(nlohmann::json const& json) override;

 private:
  User& user_;
  Map ifaces_;
  std::string const* unpacking_ = nullptr;
};

// The reservations of one user on one interface, by 16-bit identifier:
// {"reservations": {"<id>": ...}}, or null when there are none.
class Storage::Users::User::BtIfaces::BtIface : public jsonpack::Object {
 public:
  class Reservation;
  using Id = std::uint16_t;
  using ReservationMap = std::map<Id, std::shared_ptr<Reservation>>;
  using Address = bt_drivers::DeviceTypes::Address;

  // Identifiers released recently are not handed out again at once, so that
  // a client holding a stale one cannot hit a newer reservation.
  static constexpr std::size_t kReleasedKept = 16;

  explicit BtIface(BtIfaces& ifaces) : ifaces_(ifaces) {}

  ReservationMap const& GetReservations() const { return reservations_; }
  // The identifier chosen, or none when no identifier is free.
  std::optional<Id> Add(std::shared_ptr<Reservation> reservation);
  bool Remove(Id id);
  void Clear();
  ReservationMap GetOfType(int type) const;
  std::set<Address> GetTargetsOfType(int type) const;

 protected:
  void DoPack(nlohmann::json& json) const override;
  void DoUnpack(nlohmann::json const& json) override;

 private:
  void Release(Id id);

  BtIfaces& ifaces_;
  ReservationMap reservations_;
  Id counter_ = 0;
  std::vector<Id> released_;
};

// One stored reservation; never changes after construction (a new one
// replaces it). Texts the program does not understand are written back as
// they were read.
class Storage::Users::User::BtIfaces::BtIface::Reservation : public jsonpack::Packer {
 public:
  // Storage type numbers.
  static constexpr int kUnknown = 0;
  static constexpr int kAdvertiser = 1;
  static constexpr int kConnection = 2;

  Reservation();
  Reservation(int type, nlohmann::json const& context, Address const& target);
  ~Reservation() override;

  int GetType() const { return type_; }
  Address const& GetAddress() const { return target_; }
  nlohmann::json const& GetContext() const { return *context_; }

 protected:
  void DoPack(nlohmann::json& json) const override;
  void DoUnpack(nlohmann::json const& json) override;

 private:
  int type_ = kUnknown;
  Address target_;
  std::unique_ptr<nlohmann::json> context_;
  std::string type_text_;
  std::string addr_text_;
  std::string addr_type_text_;
};

}  // namespace qorv
