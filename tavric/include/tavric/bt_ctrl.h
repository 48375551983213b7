/*
 * Declares abstract interfaces only. A client gets a bt_ctrl, calls enable, and uses the
 * handshake_ctx handed to its done to pick an interface through finish; the controller also
 * reaches connections, advertisers, reservations and its GATT server database. Nearly every
 * operation is asynchronous: it takes a std::function that is handed a std::error_code and returns
 * a utils::link, and the notify_on_* methods register handlers the same way. Reservations tie a
 * connection or an advertiser to an address and travel as shared pointers to const into connect,
 * listen, start and the set_reservation calls. The static to_string and to_* pairs map each
 * enumeration to and from its wire text.
 */
#pragma once
// The controller as a client sees it: the abstract controller object with its
// connections, advertisers and GATT server database, and the value types the
// controller API speaks in, with their wire texts. create_bt_ctrl
// (tavric/tavric.h) hands out the implementation.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tavric/error.h"
#include "tavric/gatt.h"
#include "tavric/utils/comparator.h"
#include "tavric/utils/link.h"
#include "tavric/utils/mac_address.h"
#include "tavric/version.h"

namespace qorv::tavric {

// Copying is deleted and the destructor is virtual, so an implementation is owned and destroyed
// through a pointer to this base.
class bt_ctrl {
public:
  bt_ctrl() = default;
  bt_ctrl(bt_ctrl const&) = delete;
  bt_ctrl& operator=(bt_ctrl const&) = delete;
  virtual ~bt_ctrl() = default;

  // public_ carries an underscore because public is a keyword; to_string writes it as "public".
  enum class addr_type : std::int32_t { unknown = 0, public_ = 1, random = 2 };

  // A BLE device address: its type and MAC. The absence of an address is
  // written as the unknown type with the all-zero MAC.
  class address : public utils::comparator<address> {
  public:
    address(addr_type type, utils::mac_address const& mac) : type_(type), mac_(mac) {}
    address(address const& other) : type_(other.type_), mac_(other.mac_) {}
    address& operator=(address const& other) {
      type_ = other.type_;
      mac_ = other.mac_;
      return *this;
    }

    addr_type get_type() const { return type_; }
    utils::mac_address const& get_mac() const { return mac_; }

    // Only the type is tested: a known type with an all-zero MAC still tests true, and is_valid is
    // the check on the MAC itself.
    explicit operator bool() const { return type_ != addr_type::unknown; }
    bool is_type_unknown() const { return type_ == addr_type::unknown; }
    bool is_type_public() const { return type_ == addr_type::public_; }
    bool is_type_random() const { return type_ == addr_type::random; }
    // SubType keeps the top two bits of mac_.data()[0]: 0xC5 & 0xC0 = 0xC0 is static, 0x4A & 0xC0
    // = 0x40 resolvable, 0x3F & 0xC0 = 0x00 non-resolvable. A first byte from 0x80 to 0xBF gives
    // 0x80, so a random address of that kind is none of the three.
    bool is_type_random_static() const { return is_type_random() && SubType() == 0xC0; }
    bool is_type_random_resolvable() const { return is_type_random() && SubType() == 0x40; }
    bool is_type_random_non_resolvable() const { return is_type_random() && SubType() == 0x00; }
    // Whether the MAC may be used with the type (the Core Specification's
    // reserved all-zero and all-one patterns are not).
    bool is_valid() const;

    // "AA:BB:CC:DD:EE:FF-random".
    std::string to_string() const;

    bool is_equal(address const& other) const override;
    bool is_less(address const& other) const override;

  private:
    std::uint8_t SubType() const { return mac_.data()[0] & random_mask_; }

    addr_type type_;
    utils::mac_address mac_;
    // Set only by this initializer: the constructors and the assignment leave it out, so it is
    // 0xC0 in every object.
    std::uint8_t random_mask_ = 0xC0;
  };

  // m1 and m2 carry the texts "1m" and "2m", since an identifier cannot begin with a digit.
  enum class phy : std::int32_t { unknown = 0, coded = 1, m1 = 2, m2 = 3 };

  // "unknown", "public", "random"; another value throws std::logic_error.
  static std::string to_string(addr_type type);
  // "public" or "random" in any letter case; anything else is unknown.
  static addr_type to_addr_type(std::string const& text);
  // "unknown", "coded", "1m", "2m"; another value throws std::logic_error.
  static std::string to_string(phy value);
  // "coded", "1m"/"m1", "2m"/"m2" in any letter case; anything else is unknown.
  static phy to_phy(std::string const& text);

  // The controller link as the client sees it.
  enum class state : std::int32_t { rebooting = 0, disabled = 1, enabled = 2 };
  // "rebooting", "disabled", "enabled"; another value throws std::logic_error.
  static std::string to_string(state value);
  // The three texts in any letter case; else std::logic_error
  // "unknown BT ctrl state str".
  static state to_state(std::string const& text);

  // Travels with every message to the handler of set_log_handler.
  enum class log_level : std::int32_t { error = 0, warning = 1, info = 2, debug = 3 };

  // The kind of a received advertising packet.
  enum class scan_packet_type : std::int32_t {};
  // True for 1 and 2.
  static bool is_connectable(scan_packet_type type);
  // True for 1 and 3.
  static bool is_scannable(scan_packet_type type);

  // A resource held for an address: a connection or an advertiser.
  class reservation {
  public:
    enum class type : std::int32_t { connection = 0, advertiser = 1 };

    // custom is taken by value and moved into custom_data, so a caller passing a temporary string
    // pays no copy.
    reservation(type kind, address const& target, std::string custom)
        : type_(kind), addr(target), custom_data(std::move(custom)) {}
    virtual ~reservation() = default;

    // The type is read through get_type: a member of the enumeration's own
    // name would hide the enumeration.
    type get_type() const { return type_; }

  private:
    // No setter changes the kind after construction. addr and custom_data are public, but holders
    // reached through reservation_ptr see a const object and cannot change them either.
    type type_;

  public:
    // The address the reservation is for.
    address addr;
    // The client's free text kept with the reservation.
    std::string custom_data;
  };
  // "connection", "advertiser"; another value throws std::logic_error.
  static std::string to_string(reservation::type value);
  // The two texts in any letter case; else std::logic_error
  // "unknown reservation type [<text>]".
  static reservation::type to_reservation_type(std::string const& text);
  using reservation_ptr = std::shared_ptr<reservation const>;

  // The quality and strength of a link.
  struct signal {
    // The default is quality 0 and strength -128, the lowest std::int8_t value.
    signal() = default;
    signal(std::uint8_t q, std::int8_t s) : quality(q), strength(s) {}
    std::uint8_t quality = 0;
    std::int8_t strength = -128;
  };

  // One controller interface's limits and features.
  struct capabilities {
    // Defaults: a 23-byte MTU, the smallest BLE ATT MTU, and 512-byte attribute values, the ATT
    // maximum; every feature flag is false and every set empty, so a default record offers no
    // feature at all.
    std::int8_t max_tx_power = 10;
    std::uint16_t max_mtu_size = 23;
    bool adv = false;
    bool scan = false;
    bool conn = false;
    bool gatt_srv = false;
    bool gatt_cli = false;
    bool conn_adv = false;
    bool scn_adv = false;
    bool ext_adv = false;
    bool passive_scan = false;
    bool peri_role_conn_phy_change = false;
    bool cent_role_conn_phy_change = false;
    bool peri_role_conn_parms_change = false;
    bool cent_role_conn_parms_change = false;
    bool conn_latency_change = false;
    bool conn_duplicate_mac = false;
    bool gatt_server_dynamic_gatt = false;
    bool gatt_server_polymorphic_gatt = false;
    bool gatt_client_char_write_with_offset = false;
    bool gatt_client_char_write_no_response = false;
    bool gatt_client_desc_write_with_offset = false;
    std::uint16_t gatt_client_char_value_max_len = 512;
    std::uint16_t gatt_client_desc_value_max_len = 512;
    std::uint16_t gatt_server_desc_value_max_len = 512;
    std::uint16_t gatt_server_char_value_max_len = 512;
    // The sets combine by intersection under operator&: {m1, coded} & {m1, m2} keeps {m1}.
    std::set<phy> scan_phys;
    std::set<phy> conn_phys;
    std::set<phy> adv_phys;
    std::set<addr_type> addr_types;

    // What both records offer: the smaller limits, the common flags and
    // set members.
    capabilities& operator&=(capabilities const& other);
    // const and returning a new record by value, so neither operand changes.
    capabilities operator&(capabilities const& other) const;
  };

  // AD type -> value bytes.
  using adv_data = std::multimap<std::uint8_t, std::vector<std::uint8_t>>;

  // Declared ahead because connection::listen takes an advertiser& and advertiser::start a
  // connection*, each before the other class is defined; the nested connection::gatts is a
  // different class that hides this gatts inside connection.
  class connection;
  class advertiser;
  class gatts;

  // The result of enable: the daemon's versions and interfaces; finish picks
  // the interface to work with.
  class handshake_ctx {
  public:
    // Held in get_interfaces under a std::string key; finish takes such a string as
    // interface_name.
    struct interface {
      address addr;
      std::string vendor;
      std::string part;
      capabilities caps;
    };

    virtual bool active() const = 0;
    virtual version const& get_app_version() const = 0;
    virtual version const& get_api_version() const = 0;
    virtual std::map<std::string, interface> const& get_interfaces() const = 0;
    virtual utils::link finish(std::string const& interface_name,
                               std::function<void(std::string const&, std::error_code const&)> const& callback) = 0;
    virtual ~handshake_ctx() = default;

    // Forwards to active, so a handshake that is no longer active tests false.
    explicit operator bool() const { return active(); }
  };

  // The scan result record; scanning is not implemented.
  struct scan_result {
    // scan_packet_type has no enumerators, so any integer is stored by cast: 1 is connectable and
    // scannable, 2 connectable only, 3 scannable only, 0 neither.
    address addr;
    scan_packet_type packet_type;
    std::vector<std::uint8_t> data;
  };

  // One BLE link.
  class connection {
  public:
    // operator bool is true only for opened, so opening, closing and pending all test false.
    enum class state : std::int32_t { closed = 0, opened = 1, closing = 2, opening = 3, pending = 4 };
    enum class direction : std::int32_t { unknown = 0, outgoing = 1, incoming = 2 };
    enum class close_reason : std::int32_t {
      unknown = 0,
      user_requested = 1,
      resource_rotation = 2,
      interface_unavailable = 3,
    };
    // "closed", "opened", "closing", "opening", "pending"; another value
    // throws std::logic_error.
    static std::string to_string(state value);
    // Those texts in any letter case; else std::logic_error.
    static state to_state(std::string const& text);
    // "unknown", "outgoing", "incoming".
    static std::string to_string(direction value);
    // Exactly "outgoing" or "incoming"; anything else is unknown.
    static direction to_direction(std::string const& text);
    // "unknown", "userRequested", "resourceRotation", "interfaceUnavailable".
    static std::string to_string(close_reason value);
    // Exactly one of the three named texts; anything else is unknown.
    static close_reason to_close_reason(std::string const& text);

    // The GATT client of the link; not implemented by the library.
    class gattc {
    public:
      virtual ~gattc() = default;
    };

    // The GATT server as this link sees it.
    class gatts {
    public:
      using callback = std::function<void(std::error_code const&)>;
      using read_handler = std::function<void(unsigned, unsigned)>;
      using char_write_handler = std::function<void(unsigned, std::vector<std::uint8_t> const&, unsigned, bool)>;
      using desc_write_handler = std::function<void(unsigned, std::vector<std::uint8_t> const&, unsigned)>;
      using filter = std::function<bool(unsigned)>;

      // Each handler setter below comes in three overloads: one keyed by a single unsigned handle,
      // one by a filter predicate over unsigned values, and one with no selector.
      virtual ~gatts() = default;
      // indicate chooses a GATT indication over a notification; done reports the outcome as a
      // std::error_code.
      virtual utils::link send_notify_on_characteristic_value_change(unsigned handle, bool indicate,
                                                                     std::vector<std::uint8_t> const& value,
                                                                     callback const& done) = 0;
      // The respond_on_* calls carry an error::gatt_proto status, success being 0 and 1 to 23 the
      // ATT and common profile codes listed in tavric/error.h.
      virtual utils::link respond_on_characteristic_value_read(unsigned handle, std::vector<std::uint8_t> const& value,
                                                               error::gatt_proto status, callback const& done) = 0;
      virtual utils::link respond_on_descriptor_value_read(unsigned handle, std::vector<std::uint8_t> const& value,
                                                           error::gatt_proto status, callback const& done) = 0;
      virtual utils::link respond_on_characteristic_value_write(unsigned handle, error::gatt_proto status,
                                                                callback const& done) = 0;
      virtual utils::link respond_on_descriptor_value_write(unsigned handle, error::gatt_proto status,
                                                            callback const& done) = 0;
      virtual utils::link set_characteristic_value_read_handler(unsigned handle, read_handler const& handler) = 0;
      virtual utils::link set_descriptor_value_read_handler(unsigned handle, read_handler const& handler) = 0;
      virtual utils::link set_characteristic_value_write_handler(unsigned handle,
                                                                 char_write_handler const& handler) = 0;
      virtual utils::link set_descriptor_value_write_handler(unsigned handle, desc_write_handler const& handler) = 0;
      virtual utils::link set_characteristic_value_read_handler(filter const& match, read_handler const& handler) = 0;
      virtual utils::link set_descriptor_value_read_handler(filter const& match, read_handler const& handler) = 0;
      virtual utils::link set_characteristic_value_write_handler(filter const& match,
                                                                 char_write_handler const& handler) = 0;
      virtual utils::link set_descriptor_value_write_handler(filter const& match,
                                                             desc_write_handler const& handler) = 0;
      virtual utils::link set_characteristic_value_read_handler(read_handler const& handler) = 0;
      virtual utils::link set_descriptor_value_read_handler(read_handler const& handler) = 0;
      virtual utils::link set_characteristic_value_write_handler(char_write_handler const& handler) = 0;
      virtual utils::link set_descriptor_value_write_handler(desc_write_handler const& handler) = 0;
    };

    using callback = std::function<void(std::error_code const&)>;
    using params_callback =
        std::function<void(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::error_code const&)>;

    virtual ~connection() = default;
    virtual state get_state() const = 0;
    virtual std::uint16_t get_mtu() const = 0;
    virtual direction get_direction() const = 0;
    virtual close_reason get_close_reason() const = 0;
    // The notify_on_* members are const, so a shared_ptr<connection const>, as
    // notify_on_new_connection hands out, can still register handlers.
    virtual utils::link notify_on_state_change(std::function<void(state)> const& handler) const = 0;
    virtual utils::link notify_on_mtu_change(std::function<void(std::uint16_t)> const& handler) const = 0;
    virtual utils::link notify_on_phy_change(std::function<void(phy)> const& handler) const = 0;
    virtual utils::link notify_on_params_change(
        std::function<void(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t)> const& handler) const = 0;
    virtual utils::link connect(address const& target, phy value, reservation_ptr const& conn_reservation,
                                std::function<void(std::chrono::seconds const&, std::error_code const&)> const& done) = 0;
    // Takes the advertiser by reference with a reservation for each side; tx_power may be left
    // empty, and channel_map is taken by value.
    virtual utils::link listen(
        reservation_ptr const& conn_reservation, advertiser& adv, address const& own, phy value,
        std::set<std::uint8_t> channel_map, std::optional<std::int8_t> tx_power, std::uint16_t interval,
        adv_data const& data, std::optional<adv_data> const& scan_rsp, reservation_ptr const& adv_reservation,
        std::function<void(std::chrono::seconds const&, std::chrono::seconds const&, std::error_code const&)> const&
            done) = 0;
    virtual utils::link close(callback const& done) = 0;
    virtual utils::link set_reservation(reservation_ptr const& conn_reservation, callback const& done) = 0;
    virtual utils::link get_address(std::function<void(address const&, std::error_code const&)> const& done) const = 0;
    virtual utils::link get_signal(std::function<void(signal const&, std::error_code const&)> const& done) const = 0;
    // set_phy, set_params and set_latency each have a get_ counterpart whose done reports the
    // value in the same types.
    virtual utils::link set_phy(phy value, callback const& done) = 0;
    virtual utils::link get_phy(std::function<void(phy, std::error_code const&)> const& done) const = 0;
    virtual utils::link set_params(std::uint16_t min_interval, std::uint16_t max_interval, std::uint16_t latency,
                                   std::uint16_t timeout, callback const& done) = 0;
    // params_callback passes four std::uint16_t values, the shape of set_params's arguments, then
    // the error_code.
    virtual utils::link get_params(params_callback const& done) const = 0;
    virtual utils::link set_latency(bool enabled, callback const& done) = 0;
    virtual utils::link get_latency(std::function<void(bool, std::error_code const&)> const& done) const = 0;
    // Both throw std::logic_error "Not implemented".
    virtual gattc const& get_gattc() const = 0;
    virtual gattc& get_gattc() = 0;
    // const yet returning a non-const gatts&, so handlers can be installed and responses sent
    // through a const connection.
    virtual gatts& get_gatts() const = 0;

    explicit operator bool() const { return get_state() == state::opened; }
  };

  // One advertising set.
  class advertiser {
  public:
    // operator bool is true only for started; starting, stopping and pending test false.
    enum class state : std::int32_t { stopped = 0, started = 1, stopping = 2, starting = 3, pending = 4 };
    enum class stop_reason : std::int32_t {
      unknown = 0,
      user_requested = 1,
      connection_opened = 2,
      resource_rotation = 3,
      interface_unavailable = 4,
    };
    // "stopped", "started", "stopping", "starting", "pending"; another value
    // throws std::logic_error.
    static std::string to_string(state value);
    // Those texts in any letter case; else std::logic_error.
    static state to_state(std::string const& text);
    // "unknown", "userRequested", "connectionOpened", "resourceRotation",
    // "interfaceUnavailable".
    static std::string to_string(stop_reason value);
    // Exactly one of the four named texts; anything else is unknown.
    static stop_reason to_stop_reason(std::string const& text);

    using callback = std::function<void(std::error_code const&)>;

    virtual ~advertiser() = default;
    virtual state get_state() const = 0;
    virtual stop_reason get_stop_reason() const = 0;
    virtual utils::link notify_on_state_change(std::function<void(state)> const& handler) const = 0;
    virtual utils::link notify_on_data_change(
        std::function<void(adv_data const&, std::optional<adv_data> const&)> const& handler) const = 0;
    // conn is a raw pointer, so the signature allows null; done's second duration is std::optional
    // here, while listen's done always gets two.
    virtual utils::link start(
        address const& own, phy value, std::set<std::uint8_t> channel_map, std::optional<std::int8_t> tx_power,
        std::uint16_t interval, adv_data const& data, std::optional<adv_data> const& scan_rsp,
        reservation_ptr const& adv_reservation, connection* conn, reservation_ptr const& conn_reservation,
        std::function<void(std::chrono::seconds const&, std::optional<std::chrono::seconds> const&,
                           std::error_code const&)> const& done) = 0;
    virtual utils::link stop(callback const& done) = 0;
    // Takes both the advertiser's and a connection reservation, matching the two reservation
    // parameters of start.
    virtual utils::link set_reservation(reservation_ptr const& adv_reservation, reservation_ptr const& conn_reservation,
                                        callback const& done) = 0;
    // adv_data is a multimap, so one AD type may hold several values, kept in insertion order
    // among themselves; iteration runs by ascending AD type.
    virtual utils::link set_data(adv_data const& data, std::optional<adv_data> const& scan_rsp,
                                 callback const& done) = 0;
    virtual utils::link get_data(
        std::function<void(adv_data const&, std::optional<adv_data> const&, std::error_code const&)> const& done)
        const = 0;
    virtual utils::link get_address(std::function<void(address const&, std::error_code const&)> const& done) const = 0;
    // Hands back a pointer to const connection, the same kind connection_queue uses as keys.
    virtual utils::link get_connection(
        std::function<void(std::shared_ptr<connection const> const&, std::error_code const&)> const& done) const = 0;
    virtual utils::link get_interval(std::function<void(std::uint16_t, std::error_code const&)> const& done) const = 0;
    virtual utils::link get_tx_power(std::function<void(std::int8_t, std::error_code const&)> const& done) const = 0;
    virtual utils::link get_channel_map(
        std::function<void(std::set<std::uint8_t> const&, std::error_code const&)> const& done) const = 0;
    virtual utils::link get_phy(std::function<void(phy, std::error_code const&)> const& done) const = 0;

    explicit operator bool() const { return get_state() == state::started; }
  };

  // The controller's GATT server database.
  class gatts {
  public:
    using callback = std::function<void(std::error_code const&)>;
    using handle_callback = std::function<void(unsigned, std::error_code const&)>;

    // The add_* calls report through handle_callback an unsigned value with the error_code; the
    // del_*, enable and reference calls take such unsigned handles.
    virtual ~gatts() = default;
    virtual utils::link sync(callback const& done) = 0;
    virtual gatt::profile const& get_profile() const = 0;
    // parent is std::optional, so a service can be added with no parent handle given.
    virtual utils::link add_service(gatt::uuid const& id, bool enabled, std::optional<unsigned> parent,
                                    handle_callback const& done) = 0;
    virtual utils::link del_service(unsigned handle, callback const& done) = 0;
    // Takes a service handle and a parent handle, matching gatt::service's include graph in which
    // one service can have several parents.
    virtual utils::link add_service_reference(unsigned handle, unsigned parent, callback const& done) = 0;
    virtual utils::link del_service_reference(unsigned handle, unsigned parent, callback const& done) = 0;
    virtual utils::link enable_service(unsigned handle, bool enabled, callback const& done) = 0;
    virtual utils::link add_characteristic(gatt::uuid const& id,
                                           std::set<gatt::characteristic::property> const& properties,
                                           std::set<gatt::attribute_permission> const& permissions,
                                           unsigned service_handle, handle_callback const& done) = 0;
    virtual utils::link del_characteristic(unsigned handle, callback const& done) = 0;
    virtual utils::link add_descriptor(gatt::uuid const& id, std::set<gatt::attribute_permission> const& permissions,
                                       unsigned characteristic_handle, handle_callback const& done) = 0;
    virtual utils::link del_descriptor(unsigned handle, callback const& done) = 0;
    // The handler receives a std::set of handles, so each handle appears at most once per call.
    virtual utils::link notify_on_updated(std::function<void(std::set<unsigned> const&)> const& handler) const = 0;
  };

  using connection_queue = std::map<std::shared_ptr<connection const>, std::uint32_t>;
  using advertiser_queue = std::map<std::shared_ptr<advertiser const>, std::uint32_t>;
  using reservation_counts = std::map<reservation::type, std::uint32_t>;
  using callback = std::function<void(std::error_code const&)>;

  // Each message arrives with its log_level; tag is passed alongside the handler.
  virtual utils::link set_log_handler(std::function<void(log_level, std::string const&)> const& handler,
                                      std::string const& tag) = 0;
  virtual utils::link set_exception_handler(std::function<void(std::string const&)> const& handler) = 0;
  virtual utils::link enable(
      std::function<void(std::shared_ptr<handshake_ctx> const&, std::error_code const&)> const& done) = 0;
  virtual utils::link reset(callback const& done) = 0;
  // disable, get_state and get_address return directly, without a completion callback.
  virtual void disable() = 0;
  virtual state get_state() const = 0;
  virtual utils::link notify_on_state_change(std::function<void(state)> const& handler) const = 0;
  virtual address const& get_address() const = 0;
  // The four scanning operations throw std::logic_error "Not implemented".
  virtual utils::link start_scan(std::set<phy> const& phys, bool active, callback const& done) = 0;
  virtual utils::link stop_scan(callback const& done) = 0;
  virtual utils::link notify_on_scan_result(std::function<void(scan_result const&)> const& handler) const = 0;
  virtual utils::link notify_on_scan_stopped(std::function<void()> const& handler) const = 0;
  // Returns a mutable shared_ptr synchronously, while the queue and notify_on_new_connection hand
  // out pointers to const.
  virtual std::shared_ptr<connection> create_connection() = 0;
  virtual unsigned get_connection_max_cnt() const = 0;
  // connection_queue maps each shared_ptr<connection const> to a std::uint32_t and is ordered by
  // pointer value, not by that number.
  virtual utils::link get_connection_queue(
      std::function<void(connection_queue const&, std::error_code const&)> const& done) const = 0;
  virtual utils::link notify_on_connection_queue_changed(
      std::function<void(connection_queue const&)> const& handler) const = 0;
  virtual utils::link notify_on_new_connection(
      std::function<void(std::shared_ptr<connection const> const&)> const& handler) const = 0;
  // Same pattern as create_connection: a mutable object here, pointers to const in the queue and
  // in notify_on_new_advertiser.
  virtual std::shared_ptr<advertiser> create_advertiser() = 0;
  virtual unsigned get_advertiser_max_cnt() const = 0;
  virtual utils::link get_advertiser_queue(
      std::function<void(advertiser_queue const&, std::error_code const&)> const& done) const = 0;
  virtual utils::link notify_on_advertiser_queue_changed(
      std::function<void(advertiser_queue const&)> const& handler) const = 0;
  virtual utils::link notify_on_new_advertiser(
      std::function<void(std::shared_ptr<advertiser const> const&)> const& handler) const = 0;
  // Synchronous, unlike get_connection_queue; the map holds a std::uint32_t per reservation::type
  // key.
  virtual reservation_counts get_free_reservation_cnt() const = 0;
  virtual utils::link notify_on_free_reservation_cnt_change(
      std::function<void(reservation_counts const&)> const& handler) const = 0;
  // Returns a reference, not a copy; the set is ordered by pointer value.
  virtual std::set<reservation_ptr> const& get_reservations() const = 0;
  // done receives the new reservation_ptr; replace_reservation takes the old one as well.
  virtual utils::link add_reservation(reservation::type kind, address const& target, std::string const& custom_data,
                                      std::function<void(reservation_ptr const&, std::error_code const&)> const& done) = 0;
  virtual utils::link replace_reservation(
      reservation_ptr const& old, reservation::type kind, address const& target, std::string const& custom_data,
      std::function<void(reservation_ptr const&, std::error_code const&)> const& done) = 0;
  virtual utils::link remove_reservation(reservation_ptr const& old, callback const& done) = 0;
  virtual gatts const& get_gatts() const = 0;
  // The non-const overload is needed for the add_*, del_* and enable calls, which are non-const
  // members of gatts.
  virtual gatts& get_gatts() = 0;
  virtual capabilities const& get_capabilities() const = 0;
};

}  // namespace qorv::tavric
