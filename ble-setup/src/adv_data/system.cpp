/*
 * Keeps a live copy of the kernel's network interfaces and IPv4 routes through a netlink socket
 * subscribed to link and IPv4-route change groups. Opening the socket queues a link dump and then
 * a route dump, and requests run one at a time, each guarded by a timeout that restarts the
 * socket. Received datagrams are split into messages. Replies to the pending dump fill linkDump_
 * or routeDump_, which replace links_ or routes_ at NLMSG_DONE, while unsolicited messages patch
 * the current maps and arm a one-second check. A check compares the maps with a snapshot: the
 * first complete set answers one-shot GetLinks/GetRoutes requesters, and later differences go to
 * update subscribers. A socket generation counter and the lifetime_ token turn completions of a
 * closed socket or a destroyed object into no-ops.
 */
#include "adv_data/system.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "adv_data/nl_protocol.h"
#include "qorv/log.h"
#include "qorv/tie.h"

namespace qorv::ble_adv_data_modules::norva_network {

namespace {

// Netlink header: length at 0, type at 4, flags at 6, sequence at 8 and port id at 12, as read by
// the accessors below.
constexpr std::size_t kHeaderSize = 16;
// Header plus the interface record: link attributes start here, with the interface index at 20 and
// its flags at 24.
constexpr std::size_t kIfInfoEnd = 32;
// Header plus the route record: route attributes start here; ParseRoute reads family at 16, prefix
// lengths at 17 and 18, table at 20 and route type at 23.
constexpr std::size_t kRtMsgEnd = 28;
constexpr std::size_t kReceiveBufferSize = 16384;
// With these groups the kernel also sends unsolicited link and route changes on the same socket
// that carries dump replies.
constexpr std::uint32_t kGroups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
constexpr std::uint16_t kDumpFlags = NLM_F_REQUEST | NLM_F_DUMP;
// OnSent tolerates this many consecutive zero-byte sends; the 17th in a row restarts the socket.
constexpr std::uint32_t kMaxZeroSends = 16;
// In units of timing_.second, converted by Seconds().
constexpr long kRequestTimeout = 90;

// Process-wide: every request of the process has its own number.
std::uint32_t g_sequence = 0;

// Never returns 0: after 0xFFFFFFFF the next number is 1.
std::uint32_t NextSeq() {
  if (++g_sequence == 0) ++g_sequence;
  return g_sequence;
}

// memcpy allows unaligned reads inside the receive buffer; values stay in host byte order.
template <typename T>
T Read(std::uint8_t const* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The caller must have sized `out` to hold at least `at + sizeof(T)` bytes.
template <typename T>
void Write(std::vector<std::uint8_t>& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Callers must guarantee 16 readable bytes; OnDatagram checks this before any message is
// dispatched.
std::uint32_t MessageLength(std::uint8_t const* message) { return Read<std::uint32_t>(message); }
std::uint16_t MessageType(std::uint8_t const* message) { return Read<std::uint16_t>(message + 4); }
std::uint32_t MessageSeq(std::uint8_t const* message) { return Read<std::uint32_t>(message + 8); }
std::uint32_t MessagePid(std::uint8_t const* message) { return Read<std::uint32_t>(message + 12); }

// Rounds up to a multiple of 4, e.g. 5 -> 8 and 8 -> 8.
constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Calls visit(type, payload, payload size) for each attribute from `offset`
// to the end of the message; a malformed length ends the walk.
template <typename Visit>
void WalkAttributes(std::uint8_t const* message, std::size_t offset, Visit&& visit) {
  // Each attribute starts with its length (header included) and type, two bytes each. For example,
  // a length of 6 gives a 2-byte payload and a step of 8 to the next attribute.
  std::size_t const length = MessageLength(message);
  if (length < offset) return;
  std::uint8_t const* at = message + offset;
  std::size_t remaining = length - offset;
  while (remaining >= 4) {
    std::uint16_t const attrLength = Read<std::uint16_t>(at);
    std::uint16_t const attrType = Read<std::uint16_t>(at + 2);
    if (attrLength < 4 || attrLength > remaining) return;
    visit(attrType, at + 4, std::size_t(attrLength - 4));
    std::size_t const advance = Align4(attrLength);
    // Stopping here also prevents `remaining` from underflowing when the padding of the last
    // attribute is not present in the message.
    if (advance >= remaining) return;
    at += advance;
    remaining -= advance;
  }
}

// Zero-filled request of `size` bytes with only the header and the first byte after it (the
// family) set. The ifinfo/rtmsg fields left at zero ask for everything.
std::vector<std::uint8_t> MakeDumpRequest(std::uint16_t type, std::uint32_t seq, std::uint32_t pid,
                                          std::size_t size, std::uint8_t family) {
  std::vector<std::uint8_t> request(size, 0);
  Write<std::uint32_t>(request, 0, static_cast<std::uint32_t>(size));
  Write<std::uint16_t>(request, 4, type);
  Write<std::uint16_t>(request, 6, kDumpFlags);
  Write<std::uint32_t>(request, 8, seq);
  Write<std::uint32_t>(request, 12, pid);
  request[16] = family;
  return request;
}

// Equal when both are absent or both present and equal; absent orders first.
template <typename T>
int CompareOptional(std::optional<T> const& a, std::optional<T> const& b) {
  // Example: a absent and b present gives 0 - 1 = -1, so a orders first.
  if (!a || !b) return int(bool(a)) - int(bool(b));
  if (*a < *b) return -1;
  if (*b < *a) return 1;
  return 0;
}

}  // namespace

// ---- records ----

bool System::LinkCtx::Equal(LinkCtx const& other) const {
  // Together with Less, the only fields compared are mac, name and running.
  return mac == other.mac && name == other.name && running == other.running;
}

// Orders by MAC (absent first), then by name, then non-running before running.
bool System::LinkCtx::Less(LinkCtx const& other) const {
  if (other.mac && (!mac || *mac < *other.mac)) return true;
  // Reached with differing MACs only when this one is present and greater, or the other is absent,
  // so this orders after.
  if (mac != other.mac) return false;
  if (name != other.name) return name < other.name;
  return !running && other.running;
}

// Routes that differ only in src, iif or priority are equal here and under Less.
bool System::Route::Equal(Route const& other) const {
  return type == other.type && table == other.table && dst == other.dst && gateway == other.gateway &&
         oif == other.oif && prefsrc == other.prefsrc;
}

// Compares table, type, dst, gateway, oif and prefsrc, in that order.
bool System::Route::Less(Route const& other) const {
  if (table != other.table) return table < other.table;
  if (type != other.type) return type < other.type;
  if (int c = CompareOptional(dst, other.dst)) return c < 0;
  if (int c = CompareOptional(gateway, other.gateway)) return c < 0;
  if (int c = CompareOptional(oif, other.oif)) return c < 0;
  return CompareOptional(prefsrc, other.prefsrc) < 0;
}

// ---- parsing ----

std::optional<IpAddress> System::MakeIpAddress(std::uint8_t const* payload, std::size_t size, int family) {
  std::size_t const width = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  // A payload shorter than the family's address is skipped, never over-read.
  if (width == 0 || size < width) return std::nullopt;
  return IpAddress(std::vector<std::uint8_t>(payload, payload + width));
}

// Yields nothing only for a message shorter than the interface record; a link without name or
// address attributes is still returned, with an empty name and no MAC.
std::optional<std::pair<int, System::LinkCtx>> System::ParseLink(std::uint8_t const* message) {
  if (MessageLength(message) < kIfInfoEnd) return std::nullopt;
  int const index = Read<std::int32_t>(message + 20);
  std::uint32_t const flags = Read<std::uint32_t>(message + 24);
  LinkCtx link;
  link.running = (flags & IFF_RUNNING) != 0;
  WalkAttributes(message, kIfInfoEnd, [&](std::uint16_t type, std::uint8_t const* payload, std::size_t size) {
    if (type == IFLA_ADDRESS) {
      // Tunnels carry 4-byte addresses: no MAC then.
      if (size >= MacAddress::Size()) {
        MacAddress::Bytes bytes;
        std::memcpy(bytes.data(), payload, bytes.size());
        link.mac = MacAddress(bytes);
      }
    } else if (type == IFLA_IFNAME) {
      // strnlen bounds the name by the payload, so a name without a terminating NUL ends at the
      // payload's end.
      link.name.assign(reinterpret_cast<char const*>(payload), strnlen(reinterpret_cast<char const*>(payload), size));
    }
  });
  return std::make_pair(index, std::move(link));
}

std::optional<System::Route> System::ParseRoute(std::uint8_t const* message) {
  std::uint16_t const messageType = MessageType(message);
  // Only route messages are parsed; anything else yields no route.
  if (messageType != RTM_NEWROUTE && messageType != RTM_DELROUTE && messageType != RTM_GETROUTE) {
    return std::nullopt;
  }
  if (MessageLength(message) < kRtMsgEnd) return std::nullopt;
  int const family = message[16];
  if ((family & 0xF7) != AF_INET) return std::nullopt;
  std::uint8_t const dstLength = message[17];
  std::uint8_t const srcLength = message[18];
  std::uint8_t const table = message[20];
  std::uint8_t const rtmType = message[23];
  // Types outside RTN_UNICAST..RTN_XRESOLVE are stored as 0.
  Route route(rtmType >= RTN_UNICAST && rtmType <= RTN_XRESOLVE ? rtmType : 0, table);
  bool masksValid = true;
  // Applies the prefix length to an address. A length above the address width, such as 33 for a
  // 4-byte address, drops the address and marks the whole route invalid.
  auto withMask = [&](std::optional<IpAddress> address, std::uint8_t length) {
    if (address) {
      if (length > address->GetMaxMaskLength()) {
        masksValid = false;
        return std::optional<IpAddress>();
      }
      address->SetMask(length);
    }
    return address;
  };
  // Fills an optional integer only when the payload holds its full width; a shorter payload leaves
  // the field unset.
  auto readInt = [](std::uint8_t const* payload, std::size_t size, auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    if (size >= sizeof(T)) field = Read<T>(payload);
  };
  bool hasDst = false;
  WalkAttributes(message, kRtMsgEnd, [&](std::uint16_t type, std::uint8_t const* payload, std::size_t size) {
    switch (type) {
      case RTA_DST:
        if (auto address = MakeIpAddress(payload, size, family)) {
          route.dst = withMask(address, dstLength);
          hasDst = true;
        }
        break;
      case RTA_SRC:
        if (auto address = MakeIpAddress(payload, size, family)) route.src = withMask(address, srcLength);
        break;
      case RTA_IIF:
        readInt(payload, size, route.iif);
        break;
      case RTA_OIF:
        readInt(payload, size, route.oif);
        break;
      case RTA_GATEWAY:
        if (auto address = MakeIpAddress(payload, size, family)) route.gateway = address;
        break;
      case RTA_PRIORITY:
        readInt(payload, size, route.priority);
        break;
      case RTA_PREFSRC:
        if (auto address = MakeIpAddress(payload, size, family)) route.prefsrc = address;
        break;
      default:
        break;
    }
  });
  if (!hasDst && dstLength != 0) {
    route.dst = withMask(IpAddress(std::vector<std::uint8_t>{0, 0, 0, 0}), dstLength);
  }
  // A prefix longer than the address (never sent by the kernel) makes no route.
  if (!masksValid) return std::nullopt;
  return route;
}

// ---- one-shot request lists ----

template <typename Value>
struct System::OneShotList<Value>::Entry {
  // An empty handler marks an entry that has been reported or unlinked; Register prunes such
  // entries and Empty ignores them.
  Handler handler;
};

template <typename Value>
class System::OneShotList<Value>::EntryLink : public Link::Impl {
public:
  // Holds the entry weakly, so a Link outliving the list or the report does not keep the entry
  // alive.
  explicit EntryLink(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
  void Unlink() override {
    if (auto entry = entry_.lock()) {
      // Moving the handler out first lets the entry read as unlinked before the handler's captures
      // are destroyed at the end of this scope.
      Handler released = std::move(entry->handler);
      entry->handler = nullptr;
    }
  }
  // True only while the entry still exists and its handler has not run or been unlinked.
  bool IsLinked() const override {
    auto entry = entry_.lock();
    return entry && entry->handler;
  }

private:
  std::weak_ptr<Entry> entry_;
};

template <typename Value>
Link System::OneShotList<Value>::Register(Handler const& handler) {
  // Dropping consumed entries here keeps the list from growing with every request.
  entries_.remove_if([](std::shared_ptr<Entry> const& entry) { return !entry->handler; });
  auto entry = std::make_shared<Entry>();
  entry->handler = handler;
  entries_.push_back(entry);
  return Link(std::make_shared<EntryLink>(entry));
}

template <typename Value>
void System::OneShotList<Value>::Report(Value const& value, std::error_code const& error) {
  std::list<std::shared_ptr<Entry>> taken;
  // Swapping the list out first means handlers registered from inside a callback land in the fresh
  // list and wait for the next Report.
  taken.swap(entries_);
  for (auto const& entry : taken) {
    // An earlier handler may have unlinked a later one.
    if (!entry->handler) continue;
    // The entry is emptied before the call, so the handler re-entering Register, Empty or its own
    // Link sees it as consumed.
    Handler handler = std::move(entry->handler);
    entry->handler = nullptr;
    handler(value, error);
  }
}

template <typename Value>
bool System::OneShotList<Value>::Empty() const {
  // Returns true for an empty list and for a list whose entries have all been consumed or
  // unlinked.
  for (auto const& entry : entries_) {
    if (entry->handler) return false;
  }
  return true;
}

// ---- the object ----

struct System::Impl {
  // The request timeout, the two coalescing check timers and the socket all run on the same
  // io_context.
  explicit Impl(asio::io_context& io) : requestTimer(io), linksCheckTimer(io), routesCheckTimer(io), socket(io) {}
  asio::steady_timer requestTimer;
  asio::steady_timer linksCheckTimer;
  asio::steady_timer routesCheckTimer;
  asio_extension::nl_protocol::socket socket;
};

// The port id is the process id and is also matched against dump replies. Open runs here, so
// construction throws std::system_error when the socket can't be opened or bound.
System::System(std::shared_ptr<asio::io_context> io, Timing timing)
    : portId_(static_cast<std::uint32_t>(getpid())),
      io_(std::move(io)),
      timing_(std::move(timing)),
      receiveBuffer_(kReceiveBufferSize, 0),
      impl_(std::make_unique<Impl>(*io_)),
      lifetime_(std::make_shared<int>(0)) {
  Open();
}

// Requesters still waiting for a first complete set receive empty values with owner_dead.
System::~System() {
  Close();
  std::error_code const ownerDead = std::make_error_code(std::errc::owner_dead);
  ReportLinks({}, ownerDead);
  ReportRoutes({}, ownerDead);
}

// Scales every delay, e.g. Seconds(90) is 90 ms when timing_.second is one millisecond.
std::chrono::steady_clock::duration System::Seconds(long count) const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing_.second * count);
}

void System::Open() {
  auto& socket = impl_->socket;
  // Reopening an open socket is refused, so Restart must close the socket before it posts Open.
  if (socket.is_open()) throw std::system_error(asio::error::already_open, "open");
  std::error_code error;
  socket.open(asio_extension::nl_protocol(), error);
  if (error) throw std::system_error(error, "open");
  socket.bind(asio_extension::nl_protocol::endpoint(portId_, kGroups), error);
  if (error) {
    std::error_code ignored;
    // The socket is closed before throwing, so a later Open does not hit already_open.
    socket.close(ignored);
    throw std::system_error(error, "bind");
  }
  // Completions carrying an older generation are ignored by OnSent and OnReceived.
  ++socketGeneration_;
  // The receive is started before the dumps are queued. The link dump comes first, so routes are
  // dumped after links.
  ReceiveFromNl();
  AddRequestToNl(RTM_GETLINK);
  AddRequestToNl(RTM_GETROUTE);
}

// Drops every in-flight request and partial dump, but keeps links_, routes_ and the snapshots.
// Dumps after a reopen are therefore compared with what subscribers already saw.
void System::Close() {
  if (impl_->socket.is_open()) {
    std::error_code ignored;
    impl_->socket.close(ignored);
  }
  impl_->requestTimer.cancel();
  impl_->linksCheckTimer.cancel();
  linksCheckArmed_ = false;
  impl_->routesCheckTimer.cancel();
  routesCheckArmed_ = false;
  linkDump_.clear();
  routeDump_.clear();
  pending_.active = false;
  queue_.clear();
  zeroSends_ = 0;
  sendBuffer_.clear();
}

void System::Restart() {
  Close();
  // Posted rather than called, so Restart is safe from inside message and completion handlers. The
  // lifetime_ tie drops the call if the System is gone first.
  asio::post(*io_, TieMember(&System::Open, this, lifetime_));
}

// ---- requests ----

void System::AddRequestToNl(std::uint16_t type) {
  bool queued = false;
  // A type already waiting in the queue is not queued twice, but one that is in flight can be
  // queued again.
  for (std::uint16_t waiting : queue_) queued = queued || waiting == type;
  if (!queued) queue_.push_back(type);
  ProcessRequestsToNl();
}

void System::ProcessRequestsToNl() {
  // Only one dump runs at a time; the next one starts from OnNlDone.
  if (pending_.active || queue_.empty()) return;
  std::uint16_t const type = queue_.front();
  queue_.pop_front();
  std::uint32_t seq = 0;
  if (type == RTM_GETLINK) {
    seq = RequestLinks();
  } else if (type == RTM_GETROUTE) {
    seq = RequestRoutes();
  } else {
    throw std::logic_error(name_ + "Unknown NL message type: " + std::to_string(type));
  }
  pending_.type = type;
  pending_.seq = seq;
  pending_.active = true;
  impl_->requestTimer.expires_after(Seconds(kRequestTimeout));
  impl_->requestTimer.async_wait(TieHandler(
      [this, type, seq](std::error_code const& error) {
        // OnNlDone and Close cancel the timer, which ends here.
        if (error == asio::error::operation_aborted) return;
        if (error) {
          Log::Error() << name_ << "NL request timer failed: " << error << " [" << error.message() << "]"
                       << std::endl;
          return;
        }
        // An expiry already queued when the answer came is stale.
        if (!pending_.active || pending_.seq != seq) return;
        Log::Error() << name_ << "NL request [" << type << "] timeout" << std::endl;
        // Restart re-queues both dumps through Open, so a lost reply is recovered with a fresh
        // link and route view.
        Restart();
      },
      lifetime_));
}

std::uint32_t System::RequestLinks() {
  std::uint32_t const seq = NextSeq();
  // A 20-byte request: the header plus four bytes whose first one is the family, so links of every
  // family are dumped.
  sendBuffer_ = MakeDumpRequest(RTM_GETLINK, seq, portId_, 20, AF_UNSPEC);
  SendToNl();
  return seq;
}

std::uint32_t System::RequestRoutes() {
  std::uint32_t const seq = NextSeq();
  // A 28-byte request with family AF_INET, so only IPv4 routes are dumped.
  sendBuffer_ = MakeDumpRequest(RTM_GETROUTE, seq, portId_, 28, AF_INET);
  SendToNl();
  return seq;
}

// ---- socket ----

void System::SendToNl() {
  // OnSent clears the buffer once the whole request has gone out, so an empty buffer means nothing
  // is left to send.
  if (sendBuffer_.empty()) return;
  std::uint64_t const generation = socketGeneration_;
  // A hook that returns (error, bytes) replaces the socket send, and its result is delivered
  // through post like a real completion.
  if (timing_.sendHook) {
    if (auto result = timing_.sendHook(sendBuffer_)) {
      asio::post(*io_, TieHandler([this, generation, result = *result] { OnSent(generation, result.first, result.second); },
                                  lifetime_));
      return;
    }
  }
  impl_->socket.async_send(
      asio::buffer(sendBuffer_),
      TieHandler([this, generation](std::error_code const& error, std::size_t bytes) { OnSent(generation, error, bytes); },
                 lifetime_));
}

// A partial send is finished piecewise: for a 28-byte request with 20 bytes sent, the first 20 are
// erased and the remaining 8 are sent again.
void System::OnSent(std::uint64_t generation, std::error_code const& error, std::size_t bytes) {
  // Operations of a socket closed meanwhile end silently.
  bool const current = generation == socketGeneration_ && impl_->socket.is_open();
  if (error) {
    // An error from a socket that has been closed or replaced is dropped without a restart.
    if (!current) return;
    zeroSends_ = 0;
    sendBuffer_.clear();
    Log::Warn() << name_ << "Can't send data to NL: " << error << ": " << error.message() << std::endl;
    Restart();
    return;
  }
  if (!current) return;
  if (bytes >= sendBuffer_.size()) {
    zeroSends_ = 0;
    sendBuffer_.clear();
    return;
  }
  if (bytes == 0) {
    // After 16 retries in a row the 17th zero-byte result gives up and restarts.
    if (++zeroSends_ > kMaxZeroSends) {
      Log::Warn() << name_ << "Can't send data to NL" << std::endl;
      zeroSends_ = 0;
      sendBuffer_.clear();
      Restart();
      return;
    }
    SendToNl();
    return;
  }
  zeroSends_ = 0;
  sendBuffer_.erase(sendBuffer_.begin(), sendBuffer_.begin() + static_cast<std::ptrdiff_t>(bytes));
  SendToNl();
}

void System::ReceiveFromNl() {
  std::uint64_t const generation = socketGeneration_;
  // The single receive buffer is reused for every datagram, so a datagram is parsed fully before
  // the next receive is started.
  impl_->socket.async_receive(
      asio::buffer(receiveBuffer_),
      TieHandler([this, generation](std::error_code const& error,
                                    std::size_t bytes) { OnReceived(generation, error, bytes); },
                 lifetime_));
}

// Stale completions are ignored. A false result from OnDatagram means the System was destroyed
// during a message, so no member is touched afterwards.
void System::OnReceived(std::uint64_t generation, std::error_code const& error, std::size_t bytes) {
  if (generation != socketGeneration_ || !impl_->socket.is_open()) return;
  if (error) {
    Log::Warn() << name_ << "Can't receive data to NL: " << error << ": " << error.message() << std::endl;
    Restart();
    return;
  }
  if (bytes == 0) return;
  if (!OnDatagram(receiveBuffer_.data(), bytes)) return;
  // A message may have restarted the socket: the new one has its own receive.
  if (generation != socketGeneration_ || !impl_->socket.is_open()) return;
  ReceiveFromNl();
}

bool System::OnDatagram(std::uint8_t const* data, std::size_t size) {
  // A subscriber reached from a message may destroy the System, so the weak token is checked after
  // each message.
  std::weak_ptr<void> const alive = lifetime_;
  std::uint64_t const generation = socketGeneration_;
  std::size_t remaining = size;
  while (remaining >= kHeaderSize) {
    std::uint32_t const length = MessageLength(data);
    // A message shorter than a header or longer than the data left ends the datagram.
    if (length < kHeaderSize || length > remaining) break;
    OnNlMessage(data);
    if (alive.expired()) return false;
    // The rest belongs to a socket that a message made us close.
    if (generation != socketGeneration_ || !impl_->socket.is_open()) break;
    std::size_t const advance = Align4(length);
    // Stops when the last message, or its padding, reaches the end of the data.
    if (advance >= remaining) break;
    data += advance;
    remaining -= advance;
  }
  return true;
}

// ---- messages ----

bool System::LinkDumpInProgress() const { return pending_.active && pending_.type == RTM_GETLINK; }
bool System::RouteDumpInProgress() const { return pending_.active && pending_.type == RTM_GETROUTE; }

bool System::IsPartOfPendingDump(std::uint8_t const* message) const {
  // The sequence number and port id must both match the request in flight.
  return pending_.active && MessageSeq(message) == pending_.seq && MessagePid(message) == portId_;
}

void System::OnNlMessage(std::uint8_t const* message) {
  // Types other than these six are ignored.
  switch (MessageType(message)) {
    case RTM_NEWLINK:
      OnNewLink(message);
      break;
    case RTM_DELLINK:
      OnDelLink(message);
      break;
    case RTM_NEWROUTE:
      OnNewRoute(message);
      break;
    case RTM_DELROUTE:
      OnDelRoute(message);
      break;
    case NLMSG_ERROR:
      OnNlError(message);
      break;
    case NLMSG_DONE:
      OnNlDone(message);
      break;
    default:
      break;
  }
}

// Routes through a non-running link are removed first. During a link dump, replies to the dump go
// into linkDump_ and overwrite the current entry, while unrelated messages are merged into both
// maps. Outside a dump, a change that can't be merged asks for a new dump, and any other change
// arms the check.
void System::OnNewLink(std::uint8_t const* message) {
  auto parsed = ParseLink(message);
  if (!parsed) return;
  auto const& [index, link] = *parsed;
  if (!link.running) RemoveRoutesByIface(index);
  if (LinkDumpInProgress()) {
    if (IsPartOfPendingDump(message)) {
      linkDump_.emplace(index, link);
      // A dump message is the whole truth about the interface, its address
      // included.
      if (links_) (*links_)[index] = link;
    } else {
      UpdateLink(linkDump_, index, link);
      if (links_) UpdateLink(*links_, index, link);
    }
    return;
  }
  if (links_ && !UpdateLink(*links_, index, link)) {
    AddRequestToNl(RTM_GETLINK);
  } else {
    ScheduleToCheckIfUpdatedLinks();
  }
}

// An existing entry takes the new running flag and name, and keeps its MAC unless the message
// carries one. An unknown index is added only with a MAC; otherwise the result is false.
bool System::UpdateLink(LinkMap& map, int index, LinkCtx const& link) {
  auto found = map.find(index);
  if (found != map.end()) {
    found->second.running = link.running;
    found->second.name = link.name;
    if (link.mac) found->second.mac = link.mac;
    return true;
  }
  if (!link.mac) return false;
  map.emplace(index, link);
  return true;
}

// The link's routes are removed in every case. During a link dump no check is armed, because the
// dump's completion runs one. Deleting an index that links_ doesn't know triggers a new link dump.
void System::OnDelLink(std::uint8_t const* message) {
  if (MessageLength(message) < kIfInfoEnd) return;
  int const index = Read<std::int32_t>(message + 20);
  RemoveRoutesByIface(index);
  bool const dumping = LinkDumpInProgress();
  if (dumping) linkDump_.erase(index);
  if (links_) {
    bool const erased = links_->erase(index) != 0;
    if (dumping) return;
    if (!erased) {
      AddRequestToNl(RTM_GETLINK);
    } else {
      ScheduleToCheckIfUpdatedLinks();
    }
  } else if (!dumping) {
    ScheduleToCheckIfUpdatedLinks();
  }
}

namespace {

// Replaces the element equivalent to `route`: it may differ in src, iif or
// priority.
void Replace(System::RouteSet& set, System::Route const& route) {
  // Erase and then insert, because inserting alone would keep the old equivalent element.
  set.erase(route);
  set.insert(route);
}

}  // namespace

// During a route dump both sets are updated, and the check is left to the dump's completion.
void System::OnNewRoute(std::uint8_t const* message) {
  auto route = ParseRoute(message);
  if (!route) return;
  bool const dumping = RouteDumpInProgress();
  if (dumping) Replace(routeDump_, *route);
  if (routes_) Replace(*routes_, *route);
  if (!dumping) ScheduleToCheckIfUpdatedRoutes();
}

void System::OnDelRoute(std::uint8_t const* message) {
  auto route = ParseRoute(message);
  if (!route) return;
  bool erased = false;
  // Losing a local route of the local table asks for a full route dump.
  if (route->table == RT_TABLE_LOCAL && route->type == RTN_LOCAL) AddRequestToNl(RTM_GETROUTE);
  if (RouteDumpInProgress()) routeDump_.erase(*route);
  if (routes_) {
    erased = routes_->erase(*route) != 0;
    if (erased && !RouteDumpInProgress()) ScheduleToCheckIfUpdatedRoutes();
  }
  // The set keeps one of several routes that differ only in metric, source or
  // input interface (two default routes while the WAN monitor fails over):
  // ask the kernel which of them remain.
  if (erased) AddRequestToNl(RTM_GETROUTE);
}

void System::RemoveRoutesByIface(int index) {
  // Counts the routes removed from `set` that BelongsTo reports for the interface.
  auto removeFrom = [index](RouteSet& set) {
    std::size_t removed = 0;
    for (auto it = set.begin(); it != set.end();) {
      if (it->BelongsTo(index)) {
        it = set.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  };
  // A check is armed only when current routes were lost and no route dump is running; a running
  // dump's partial set is pruned as well.
  if (routes_ && removeFrom(*routes_) != 0) {
    if (RouteDumpInProgress()) {
      removeFrom(routeDump_);
    } else {
      ScheduleToCheckIfUpdatedRoutes();
    }
    return;
  }
  if (RouteDumpInProgress()) removeFrom(routeDump_);
}

void System::OnNlError(std::uint8_t const* message) {
  // The first four payload bytes hold the error code; 0 is a plain acknowledgment and is ignored.
  if (MessageLength(message) < kHeaderSize + 4) return;
  std::int32_t const error = Read<std::int32_t>(message + kHeaderSize);
  if (error == 0) return;
  Log::Error() << name_ << "NL error: " << error << std::endl;
  // Any nonzero code, for any request, restarts the socket and re-queues both dumps.
  Restart();
}

void System::OnNlDone(std::uint8_t const* message) {
  // A DONE that doesn't belong to the pending dump is ignored.
  if (!IsPartOfPendingDump(message)) return;
  impl_->requestTimer.cancel();
  pending_.active = false;
  std::uint16_t const type = pending_.type;
  // A DONE message too short to carry a status counts as success.
  std::int32_t const value = MessageLength(message) >= kHeaderSize + 4 ? Read<std::int32_t>(message + kHeaderSize) : 0;
  if (type != RTM_GETLINK && type != RTM_GETROUTE) {
    throw std::logic_error(name_ + "Unknown pending NL message type: " + std::to_string(type));
  }
  // A failed dump discards its partial data and queues itself again; the current map stays as it
  // was.
  if (value != 0) {
    Log::Warn() << name_ << "NL msg [" << type << "] failed: " << value << std::endl;
    if (type == RTM_GETLINK) {
      linkDump_.clear();
    } else {
      routeDump_.clear();
    }
    AddRequestToNl(type);
    return;
  }
  std::weak_ptr<void> const alive = lifetime_;
  if (type == RTM_GETLINK) {
    links_ = std::move(linkDump_);
    // Clearing the moved-from map leaves it in a known empty state for the next dump.
    linkDump_.clear();
    CheckIfUpdatedLinks();
  } else {
    routes_ = std::move(routeDump_);
    routeDump_.clear();
    CheckIfUpdatedRoutes();
  }
  // The check may have reached a subscriber that destroyed the System; if so, no further request
  // is started.
  if (alive.expired()) return;
  ProcessRequestsToNl();
}

// ---- checks and reports ----

namespace {

// One check a second after the first change of a burst: later changes do not
// push the timer back.
void ScheduleCheck(asio::steady_timer& timer, bool& armed, std::chrono::steady_clock::duration delay,
                   std::shared_ptr<void> const& lifetime, std::string const& failure, std::function<void()> check) {
  // While armed, further changes are absorbed. The flag is cleared before the check runs, so the
  // check can arm the timer again. Close clears it after cancelling the timer.
  if (armed) return;
  armed = true;
  timer.expires_after(delay);
  timer.async_wait(TieHandler(
      [&armed, failure, check = std::move(check)](std::error_code const& error) {
        if (error == asio::error::operation_aborted) return;
        // A timer failure is logged, but the check still runs.
        if (error) Log::Error() << failure << error << " [" << error.message() << "]" << std::endl;
        armed = false;
        check();
      },
      lifetime));
}

}  // namespace

void System::ScheduleToCheckIfUpdatedLinks() {
  // Coalesces bursts of link changes into one comparison a second later.
  ScheduleCheck(impl_->linksCheckTimer, linksCheckArmed_, Seconds(1), lifetime_,
                name_ + "NL Links update check timer failed: ", [this] { CheckIfUpdatedLinks(); });
}

void System::ScheduleToCheckIfUpdatedRoutes() {
  ScheduleCheck(impl_->routesCheckTimer, routesCheckArmed_, Seconds(1), lifetime_,
                name_ + "NL Routes update check timer failed: ", [this] { CheckIfUpdatedRoutes(); });
}

namespace {

// Snapshot first, callers second: a subscriber may release the System.
template <typename Value, typename Report, typename Emit>
void CheckIfUpdated(std::optional<Value> const& current, std::optional<Value>& snapshot, Report report,
                    Emit emit) {
  // Does nothing before the first complete dump. The first set answers one-shot requesters and is
  // not emitted; after that, only a set that differs from the snapshot is emitted, and an
  // unchanged one reaches no one.
  if (!current) return;
  bool const first = !snapshot;
  bool const changed = !first && !(current->size() == snapshot->size() &&
                                   std::equal(current->begin(), current->end(), snapshot->begin()));
  snapshot = current;
  // Subscribers get a local copy, so they never hold a reference into members of a System they may
  // destroy.
  Value copy = *current;
  if (first) {
    report(std::move(copy));
  } else if (changed) {
    emit(copy);
  }
}

}  // namespace

void System::CheckIfUpdatedLinks() {
  CheckIfUpdated(
      links_, linkSnapshot_, [this](LinkMap links) { ReportLinks(std::move(links), {}); },
      [this](LinkMap const& links) { linksUpdated_.Emit(links); });
}

void System::CheckIfUpdatedRoutes() {
  CheckIfUpdated(
      routes_, routeSnapshot_, [this](RouteSet routes) { ReportRoutes(std::move(routes), {}); },
      [this](RouteSet const& routes) { routesUpdated_.Emit(routes); });
}

// Answers every registered one-shot links requester at once with the same map and error.
void System::ReportLinks(LinkMap links, std::error_code const& error) { linkRequests_.Report(links, error); }

void System::ReportRoutes(RouteSet routes, std::error_code const& error) { routeRequests_.Report(routes, error); }

// ---- public requests ----

Link System::GetLinks(LinksHandler const& handler) {
  // With links still unknown, the handler waits for the first complete dump. Otherwise a posted
  // report answers it together with every other waiting requester.
  Link link = linkRequests_.Register(handler);
  if (links_) {
    asio::post(*io_, TieHandler([this] { ReportLinks(*links_, {}); }, lifetime_));
  }
  return link;
}

Link System::GetRoutes(RoutesHandler const& handler) {
  Link link = routeRequests_.Register(handler);
  if (routes_) {
    asio::post(*io_, TieHandler([this] { ReportRoutes(*routes_, {}); }, lifetime_));
  }
  return link;
}

// Subscribers hear only about changes after the first complete set, never about the first set
// itself.
Link System::NotifyOnLinksUpdate(LinksUpdateHandler const& handler) { return linksUpdated_.Connect(handler); }

Link System::NotifyOnRoutesUpdate(RoutesUpdateHandler const& handler) { return routesUpdated_.Connect(handler); }

// sysinfo runs once, and later calls add the steady-clock time elapsed since. A failure answers
// with 0 seconds and the errno and caches nothing, so the next call tries sysinfo again.
Link System::GetUpTime(UpTimeHandler const& handler) {
  auto [wrapped, token, link] = linkhandlerdetail::WrapHandler(handler, true);
  std::error_code error;
  if (!uptimeBase_) {
    struct sysinfo info;
    std::memset(&info, 0, sizeof info);
    if (sysinfo(&info) != 0) {
      error = std::error_code(errno, std::system_category());
    } else {
      uptimeBase_ = std::make_pair(static_cast<std::int64_t>(info.uptime), std::chrono::steady_clock::now());
    }
  }
  // Not tied to this object: the answer is self-contained and still due when
  // the System is gone.
  asio::post(*io_, [error, base = uptimeBase_, name = name_, second = timing_.second, wrapped = wrapped] {
    if (error) {
      wrapped(std::chrono::seconds(0), error);
      return;
    }
    if (!base) throw std::logic_error(name + "Can't get system uptime");
    auto const elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - base->second);
    // Elapsed nanoseconds are divided by timing_.second's count; e.g. a base of 1000, 30.5e9 ns
    // elapsed and a count of 1e9 give 1030 seconds.
    wrapped(std::chrono::seconds(base->first + elapsed.count() / second.count()), std::error_code());
  });
  return link;
}

}  // namespace qorv::ble_adv_data_modules::norva_network
