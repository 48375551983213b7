/*
 * The Norva Network module. The constructor parses the configuration into fixed primary data
 * (Flags, a 128-bit service UUID, service data carrying the MAC) and a scan response with a
 * shortened name and a state element; an uptime element is added once uptime is known. Each start
 * opens a System netlink client and asks it for uptime, routes and links as the configuration
 * needs, with every answer reporting to one shared Waiter whose final call answers the start. On
 * success the module subscribes to route and link updates, which schedule debounced state checks,
 * and an update timer refreshes the uptime. A token held in generation_ lets late callbacks see
 * that their generation has ended; stop cancels the timers and drops the links, the token and the
 * client.
 */
#include "adv_data/norva_network.h"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <limits>
#include <stdexcept>

#include "qorv/log.h"
#include "qorv/tie.h"
#include "qorv/waiter.h"
#include "util/endian.h"
#include "util/rethrow.h"
#include "util/uuid.h"

namespace qorv::ble_adv_data_modules::norva_network {

namespace {

constexpr std::uint8_t kFlags = 0x01;
constexpr std::uint8_t kIncomplete128BitUuids = 0x06;
constexpr std::uint8_t kShortenedLocalName = 0x08;
constexpr std::uint8_t kServiceData16 = 0x16;
// The configured name is cut to its first 16 bytes.
constexpr std::size_t kMaxNameSize = 16;
// Delays in seconds, later passed through Scaled: the retry after a timer error, and the wait that
// gathers route and link changes before a state check.
constexpr std::chrono::seconds kRetryDelay(45);
constexpr std::chrono::seconds kStateCheckDelay(1);

// A missing, null or empty entry gives an empty set. In CheckState, an empty ifaces set means
// links are matched by MAC instead of by name.
std::set<std::string> ReadNames(nlohmann::json const& object, char const* key) {
  std::set<std::string> names;
  if (object.contains(key) && !object.at(key).is_null() && !object.at(key).empty()) {
    names = object.at(key).get<std::set<std::string>>();
  }
  return names;
}

// Floats are truncated toward zero, so 2.9 gives 2 and -0.5 gives 0. NaN fails the range test and
// throws.
std::int64_t ReadSeconds(nlohmann::json const& value) {
  if (value.is_number_float()) {
    double const seconds = value.get<double>();
    // A fraction is dropped; a value no int64 holds is refused.
    if (!(seconds > -9.2e18 && seconds < 9.2e18)) {
      throw std::runtime_error("Invalid uptime-refresh-interval [" + value.dump() + "]");
    }
    return static_cast<std::int64_t>(seconds);
  }
  return value.get<std::int64_t>();
}

}  // namespace

// The packed value is the 2-byte raw header followed by the uptime as big-endian 32 bits; an
// uptime of 0x12345678 adds 12 34 56 78.
AdvData::UpTimeAdElementValue::UpTimeAdElementValue() {
  Register(std::make_shared<pack::Reference<endian::Type::Raw, std::array<std::uint8_t, 2> const>>(&kHeader));
  Register(std::make_shared<pack::Reference<endian::Type::Big, std::uint32_t>>(&uptime));
  EndRegistration();
}

struct AdvData::Timers {
  explicit Timers(asio::io_context& io) : update(io), stateCheck(io) {}
  asio::steady_timer update;
  asio::steady_timer stateCheck;
};

AdvData::AdvData(std::shared_ptr<asio::io_context> io, nlohmann::json const& config, Timing timing)
    : io_(std::move(io)), timing_(std::move(timing)), timers_(std::make_unique<Timers>(*io_)) {
  // The UUID bytes are reversed from their text order, so the last byte of the text is sent first.
  std::vector<std::uint8_t> uuid(16);
  std::string name;
  try {
    if (!config.is_object()) throw std::runtime_error("Shall contain JSON object in cfg");
    std::string const uuidText = config.at("gatts-service-uuid").get<std::string>();
    if (!IsUuidString(uuidText)) throw std::runtime_error("Invalid GATTS services UUID");
    std::vector<std::uint8_t> const textOrder = UuidFromString(uuidText);
    endian::ReverseCopy(uuid.data(), textOrder.data(), uuid.size());
    mac_ = MacAddress(config.at("mac").get<std::string>());
    name = config.at("name").get<std::string>().substr(0, kMaxNameSize);
    uptimeRefreshInterval_ = ReadSeconds(config.at("uptime-refresh-interval"));
    nlohmann::json const& stateCheck = config.at("state-check");
    stateCheckEnabled_ = stateCheck.at("enabled").get<bool>();
    ifaces_ = ReadNames(stateCheck, "ifaces");
    staticIfaces_ = ReadNames(stateCheck, "static-ifaces");
    if (stateCheck.contains("priorities-iface")) prioritiesIface_ = stateCheck.at("priorities-iface").get<bool>();
  } catch (...) {
    RethrowWithPrefix("BLE ADV data module Norva Network");
  }

  // Service data is the two bytes 0x2A 0x25 followed by the MacAddress::Size() bytes of the MAC.
  std::vector<std::uint8_t> serviceData{0x2A, 0x25};
  serviceData.insert(serviceData.end(), mac_->Data(), mac_->Data() + MacAddress::Size());
  primary_.emplace(kFlags, std::vector<std::uint8_t>{0x02});
  primary_.emplace(kIncomplete128BitUuids, std::move(uuid));
  primary_.emplace(kServiceData16, std::move(serviceData));

  scanResponse_.emplace();
  scanResponse_->emplace(kShortenedLocalName, std::vector<std::uint8_t>(name.begin(), name.end()));
  // Multimap iterators stay valid while other elements are added or erased, so Update can keep
  // writing state_ into byte 2 of this element.
  stateElement_ = scanResponse_->emplace(kServiceData16, std::vector<std::uint8_t>{0x21, 0x20, state_});
}

AdvData::~AdvData() = default;

// Each delay is counted in units of timing_.second: with a one-second unit, 45 gives 45 s, and a
// shorter unit shortens every delay in proportion.
std::chrono::steady_clock::duration AdvData::Scaled(std::chrono::seconds const& delay) const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing_.second * delay.count());
}

// Empty until the first uptime answer. After that it is the base plus the whole units elapsed
// since then; for example, base 100 plus 2.5 units gives 102.
std::optional<std::int64_t> AdvData::CurrentUptime() const {
  if (!uptimeBase_) return std::nullopt;
  auto const elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - uptimeBase_->second);
  return uptimeBase_->first + elapsed.count() / timing_.second.count();
}

// Does nothing without a generation. With a refresh interval of at least 1, it replaces, adds or
// removes the uptime element depending on whether uptime is known. It always writes state_ into
// the state element. silent skips the announcement; the start uses it because its handler already
// gets the data.
void AdvData::Update(bool silent) {
  if (!generation_) return;
  if (uptimeRefreshInterval_ >= 1) {
    if (auto uptime = CurrentUptime()) {
      UpTimeAdElementValue value;
      // Only the low 32 bits of the uptime reach the element.
      value.uptime = static_cast<std::uint32_t>(*uptime);
      std::vector<std::uint8_t> bytes = value.Pack();
      if (uptimeElement_) {
        (*uptimeElement_)->second = std::move(bytes);
      } else {
        // After every 0x16 element already there, so after the state element.
        uptimeElement_ = scanResponse_->emplace(kServiceData16, std::move(bytes));
      }
    } else if (uptimeElement_) {
      scanResponse_->erase(*uptimeElement_);
      uptimeElement_.reset();
    }
  }
  stateElement_->second[2] = state_;
  if (!silent) NotifyUpdate(primary_, scanResponse_);
}

// A default route here is one in the main table with an output interface and no destination. Only
// running links that match count. State 1 means a matching link has a default route and either
// priorities are off or some matching link is not static; 3 means only the non-static condition
// holds; otherwise the state is 2. For example, a static wan0 with a default route and priorities
// on gives 2.
void AdvData::CheckState() {
  if (!stateCheckEnabled_) {
    // With the check disabled, the state is always 1.
    state_ = 1;
    return;
  }
  std::set<int> defaultRouteIfaces;
  for (System::Route const& route : routes_) {
    if (!route.dst && route.oif && route.table == System::MainTableId()) defaultRouteIfaces.insert(*route.oif);
  }
  bool hasDefault = false;
  bool hasNonStatic = false;
  for (auto const& [index, link] : links_) {
    if (!link.running) continue;
    bool const matches = ifaces_.empty() ? (mac_ && link.mac && *link.mac == *mac_) : ifaces_.count(link.name) != 0;
    if (!matches) continue;
    hasDefault = hasDefault || defaultRouteIfaces.count(index) != 0;
    hasNonStatic = hasNonStatic || staticIfaces_.count(link.name) == 0;
  }
  if (hasDefault && (!prioritiesIface_ || hasNonStatic)) {
    state_ = 1;
  } else if (hasNonStatic) {
    state_ = 3;
  } else {
    state_ = 2;
  }
}

void AdvData::LogFailure(char const* what, std::error_code const& error) const {
  Log::Warn() << logPrefix_ << what << error << "]: " << error.message() << std::endl;
}

// A cancelled check returns on operation_aborted before it can clear the pending flag, so the flag
// is cleared here.
void AdvData::CancelTimers() {
  timers_->update.cancel();
  timers_->stateCheck.cancel();
  stateCheckPending_ = false;
}

void AdvData::StartGenerationImpl(AdvParams const&, GenerationHandler const& handler) {
  // A generation still running would keep its timers and its pending check,
  // and the new one would then never check the state again.
  CancelTimers();
  // A new token: every weak pointer taken from the previous one expires, so callbacks of the old
  // generation can see that they are stale.
  generation_ = std::make_shared<int>(0);
  std::weak_ptr<int> const token = generation_;
  // Needs the module to be owned by a shared_ptr. The captured self keeps it alive until the
  // requests answer.
  auto self = shared_from_this();

  // The previous generation's requests, subscriptions and client are dropped before a new client
  // is opened.
  uptimeLink_ = Link();
  routesLink_ = Link();
  linksLink_ = Link();
  system_.reset();
  try {
    system_ = std::make_shared<System>(io_, timing_);
  } catch (std::system_error const& e) {
    Log::Warn() << logPrefix_ << "Failed to open the netlink socket [" << e.code() << "]: " << e.what() << std::endl;
    generation_.reset();
    asio::post(*io_, [handler, error = e.code()] { handler(AdElementMap(), std::nullopt, error); });
    return;
  }

  using Final = std::function<void(std::error_code)>;
  auto waiter = Waiter<Final>::Create(
      [self, handler, token](std::error_code error) {
        // The generation was stopped or restarted before the answers were all in.
        if (token.expired()) {
          handler(AdElementMap(), std::nullopt, std::make_error_code(std::errc::owner_dead));
          return;
        }
        // A failed request ends the generation and gives the handler empty data.
        if (error) {
          self->generation_.reset();
          handler(AdElementMap(), std::nullopt, error);
          return;
        }
        // The subscriptions replace the finished requests' links. Their callbacks capture a raw
        // pointer, so they hold no owning reference to the module.
        if (self->stateCheckEnabled_) {
          AdvData* module = self.get();
          self->routesLink_ = self->system_->NotifyOnRoutesUpdate([module](System::RouteSet const& routes) {
            module->routes_ = routes;
            module->ScheduleStateCheck(kStateCheckDelay);
          });
          self->linksLink_ = self->system_->NotifyOnLinksUpdate([module](System::LinkMap const& links) {
            module->links_ = links;
            module->ScheduleStateCheck(kStateCheckDelay);
          });
          self->CheckState();
        }
        // The refresh timer is armed only when the interval is at least 1.
        if (self->uptimeRefreshInterval_ >= 1) self->ScheduleUpdate(std::chrono::seconds(self->uptimeRefreshInterval_));
        self->Update(true);
        handler(self->primary_, self->scanResponse_, std::error_code());
      },
      std::error_code());

  // Uptime is asked for only once per module: uptimeBase_ outlives each generation, and later
  // values come from the steady clock.
  if (!uptimeBase_ && uptimeRefreshInterval_ >= 1) {
    uptimeLink_ = system_->GetUpTime([self, waiter](std::chrono::seconds const& seconds, std::error_code const& error) {
      if (error) {
        self->LogFailure("Failed to get uptime [", error);
        waiter->SetResult(error);
        return;
      }
      // Records the kernel's uptime together with the local time it was read, which is the base
      // CurrentUptime counts from.
      self->uptimeBase_ = std::make_pair(static_cast<std::int64_t>(seconds.count()), std::chrono::steady_clock::now());
    });
  }
  if (stateCheckEnabled_) {
    routesLink_ = system_->GetRoutes([self, waiter](System::RouteSet const& routes, std::error_code const& error) {
      if (error) {
        self->LogFailure("Failed to get IP routes [", error);
        waiter->SetResult(error);
        return;
      }
      self->routes_ = routes;
    });
    linksLink_ = system_->GetLinks([self, waiter](System::LinkMap const& links, std::error_code const& error) {
      if (error) {
        self->LogFailure("Failed to get ifaces [", error);
        waiter->SetResult(error);
        return;
      }
      self->links_ = links;
    });
  }
  // The final call never runs inside this call, also without any request.
  asio::post(*io_, [waiter]() mutable { waiter.reset(); });
}

// The handler is posted, so it runs after everything here has been released.
void AdvData::StopGenerationImpl(StopHandler const& handler) {
  CancelTimers();
  uptimeLink_ = Link();
  routesLink_ = Link();
  linksLink_ = Link();
  generation_.reset();
  system_.reset();
  asio::post(*io_, [handler] { handler(std::error_code()); });
}

// On a timer error it retries after the scaled 45 s. Otherwise it announces new data and rearms
// with the same delay while the generation it was started for lives on.
void AdvData::ScheduleUpdate(std::chrono::seconds const& delay) {
  std::weak_ptr<int> const token = generation_;
  timers_->update.expires_after(Scaled(delay));
  timers_->update.async_wait(TieHandler(
      [this, delay, token](std::error_code const& error) {
        if (error == asio::error::operation_aborted) return;
        if (error) {
          LogFailure("Failed to schedule advertiser data update [", error);
          ScheduleUpdate(kRetryDelay);
          return;
        }
        Update(false);
        // A subscriber may have stopped or restarted the generation.
        if (token.expired()) return;
        ScheduleUpdate(delay);
      },
      generation_));
}

void AdvData::ScheduleStateCheck(std::chrono::seconds const& delay) {
  // Only one check waits at a time. For example, fifty route changes within the delay lead to a
  // single CheckState once the timer fires.
  if (stateCheckPending_) return;
  stateCheckPending_ = true;
  timers_->stateCheck.expires_after(Scaled(delay));
  timers_->stateCheck.async_wait(TieHandler(
      [this](std::error_code const& error) {
        if (error == asio::error::operation_aborted) return;
        // Cleared before the check, so the next route or link update can schedule another one.
        stateCheckPending_ = false;
        if (error) {
          LogFailure("Failed to schedule state check [", error);
          ScheduleStateCheck(kRetryDelay);
          return;
        }
        std::uint8_t const before = state_;
        CheckState();
        // Subscribers hear of a state check only when the state has changed.
        if (state_ != before) Update(false);
      },
      generation_));
}

}  // namespace qorv::ble_adv_data_modules::norva_network
