#pragma once
// The network module's window on the kernel: over one rtnetlink socket it
// keeps the map of network interfaces and the set of IPv4 routes, follows
// the kernel's change notifications, publishes changes (at most once a second
// per kind), answers one-shot requests, and tells the system uptime.
//
// The socket is bound to the process id, so one System per process at a time.
// Everything runs on the event loop given to the constructor; every callback
// runs later on that loop, never inside the call that registered it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "qorv/comparator.h"
#include "qorv/ip_address.h"
#include "qorv/link.h"
#include "qorv/mac_address.h"
#include "qorv/signal.h"

namespace asio {
class io_context;
}

namespace qorv::ble_adv_data_modules::norva_network {

// Settings for tests; the defaults are the daemon's.
struct Timing {
  // The length of one second of every wait and of the uptime clock: tests
  // shorten it to run minutes of timers in seconds.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // When set, a send asks it first: an answer (error, bytes sent) completes
  // the send without touching the socket, nullopt sends for real.
  std::function<std::optional<std::pair<std::error_code, std::size_t>>(std::vector<std::uint8_t> const&)>
      sendHook;
};

class System {
public:
  // One network interface (the interface index is the map key).
  struct LinkCtx : Comparator<LinkCtx> {
    bool running = false;
    std::optional<MacAddress> mac;
    std::string name;

    bool Equal(LinkCtx const& other) const override;
    bool Less(LinkCtx const& other) const override;
  };

  // One route. Equality and order look at table, type, dst, gateway, oif and
  // prefsrc only: routes that differ in src, iif or priority are one element.
  struct Route : Comparator<Route> {
    Route(std::uint8_t type, std::uint8_t table) : type(type), table(table) {}

    std::uint8_t type;
    std::uint8_t table;
    std::optional<IpAddress> src;
    std::optional<IpAddress> dst;
    std::optional<IpAddress> gateway;
    std::optional<IpAddress> prefsrc;
    std::optional<int> iif;
    std::optional<int> oif;
    std::optional<std::uint32_t> priority;

    // Leaves or enters through the interface.
    bool BelongsTo(int index) const { return oif == index || iif == index; }

    bool Equal(Route const& other) const override;
    bool Less(Route const& other) const override;
  };

  using LinkMap = std::map<int, LinkCtx>;
  using RouteSet = std::set<Route>;
  using UpTimeHandler = std::function<void(std::chrono::seconds const&, std::error_code const&)>;
  using LinksHandler = std::function<void(LinkMap const&, std::error_code const&)>;
  using RoutesHandler = std::function<void(RouteSet const&, std::error_code const&)>;
  using LinksUpdateHandler = std::function<void(LinkMap const&)>;
  using RoutesUpdateHandler = std::function<void(RouteSet const&)>;

  // Opens and binds the socket (std::system_error "open: ..." or "bind: ...")
  // and starts the link dump.
  explicit System(std::shared_ptr<asio::io_context> io, Timing timing = {});
  // Waiting requests are answered with empty data and std::errc::owner_dead.
  ~System();
  System(System const&) = delete;
  System& operator=(System const&) = delete;

  // Seconds since boot (read once per System, then advanced by the monotonic
  // clock), or the error of sysinfo().
  Link GetUpTime(UpTimeHandler const& handler);
  // The complete map or set: at once when known, else after the first dump.
  Link GetLinks(LinksHandler const& handler);
  Link GetRoutes(RoutesHandler const& handler);
  // Called with the new map or set each time a check finds it changed.
  Link NotifyOnLinksUpdate(LinksUpdateHandler const& handler);
  Link NotifyOnRoutesUpdate(RoutesUpdateHandler const& handler);

  static constexpr std::uint8_t MainTableId() { return 254; }

  // Message parsing. `message` points at a netlink header whose nlmsg_len
  // bytes are all readable.
  static std::optional<std::pair<int, LinkCtx>> ParseLink(std::uint8_t const* message);
  static std::optional<Route> ParseRoute(std::uint8_t const* message);
  static std::optional<IpAddress> MakeIpAddress(std::uint8_t const* payload, std::size_t size, int family);

private:
  friend class SystemTestAccess;

  // A handler list whose report takes every handler out and calls each once.
  template <typename Value>
  class OneShotList {
  public:
    using Handler = std::function<void(Value const&, std::error_code const&)>;
    Link Register(Handler const& handler);
    void Report(Value const& value, std::error_code const& error);
    bool Empty() const;

  private:
    struct Entry;
    class EntryLink;
    std::list<std::shared_ptr<Entry>> entries_;
  };

  void Open();
  void Close();
  void Restart();
  void AddRequestToNl(std::uint16_t type);
  void ProcessRequestsToNl();
  std::uint32_t RequestLinks();
  std::uint32_t RequestRoutes();
  void SendToNl();
  void OnSent(std::uint64_t generation, std::error_code const& error, std::size_t bytes);
  void ReceiveFromNl();
  void OnReceived(std::uint64_t generation, std::error_code const& error, std::size_t bytes);
  // Walks one datagram; returns false when the System went away meanwhile.
  bool OnDatagram(std::uint8_t const* data, std::size_t size);
  void OnNlMessage(std::uint8_t const* message);
  void OnNewLink(std::uint8_t const* message);
  void OnDelLink(std::uint8_t const* message);
  void OnNewRoute(std::uint8_t const* message);
  void OnDelRoute(std::uint8_t const* message);
  void OnNlError(std::uint8_t const* message);
  void OnNlDone(std::uint8_t const* message);
  bool UpdateLink(LinkMap& map, int index, LinkCtx const& link);
  void RemoveRoutesByIface(int index);
  void ScheduleToCheckIfUpdatedLinks();
  void ScheduleToCheckIfUpdatedRoutes();
  void CheckIfUpdatedLinks();
  void CheckIfUpdatedRoutes();
  void ReportLinks(LinkMap links, std::error_code const& error);
  void ReportRoutes(RouteSet routes, std::error_code const& error);

  bool LinkDumpInProgress() const;
  bool RouteDumpInProgress() const;
  bool IsPartOfPendingDump(std::uint8_t const* message) const;
  std::chrono::steady_clock::duration Seconds(long count) const;

  struct Impl;

  std::string const name_ = "BLE ADV data module: Norva Network: System: ";
  std::uint32_t const portId_;
  std::shared_ptr<asio::io_context> io_;
  Timing const timing_;
  std::vector<std::uint8_t> sendBuffer_;
  std::vector<std::uint8_t> receiveBuffer_;
  std::uint32_t zeroSends_ = 0;
  struct {
    std::uint16_t type = 0;
    std::uint32_t seq = 0;
    bool active = false;
  } pending_;
  std::list<std::uint16_t> queue_;
  bool linksCheckArmed_ = false;
  bool routesCheckArmed_ = false;
  LinkMap linkDump_;
  std::optional<LinkMap> links_;
  std::optional<LinkMap> linkSnapshot_;
  RouteSet routeDump_;
  std::optional<RouteSet> routes_;
  std::optional<RouteSet> routeSnapshot_;
  std::optional<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> uptimeBase_;
  Signal<void, LinkMap const&> linksUpdated_;
  OneShotList<LinkMap> linkRequests_;
  Signal<void, RouteSet const&> routesUpdated_;
  OneShotList<RouteSet> routeRequests_;
  // Socket and timers (asio types stay out of this header).
  std::unique_ptr<Impl> impl_;
  // Tells completions of a closed socket from those of the open one.
  std::uint64_t socketGeneration_ = 0;
  std::shared_ptr<void> lifetime_;
};

}  // namespace qorv::ble_adv_data_modules::norva_network
