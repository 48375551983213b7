#pragma once
// The frame layer bound to the two characteristics of the setup service:
// frames go to the phone as notifications (or indications) of the read
// characteristic, cut to the MTU, and come from the phone as writes of the
// write characteristic; the CCCD and read requests are answered here. The
// GATT server itself is reached through a BleGattPort, which the controller
// connection implements.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "link/ble_proto_base.h"
#include "qorv/link.h"

namespace qorv {

class BleGattPort {
public:
  using Bytes = std::vector<std::uint8_t>;
  virtual ~BleGattPort() = default;
  // The link's negotiated ATT MTU.
  virtual unsigned GetMtu() const = 0;
  // Sends one chunk of the read characteristic; `done` runs once with the
  // result unless the returned link was released first.
  virtual Link Notify(bool indicate, Bytes const& chunk, std::function<void(std::error_code const&)> done) = 0;
  // Runs `fn` once after `delay` unless the returned link was released.
  virtual Link StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // The clock of those timers.
  virtual std::chrono::steady_clock::time_point Now() const { return std::chrono::steady_clock::now(); }
  // A failure that a link going down explains (operation aborted, a link
  // that is closing or closed): it closes that link, never the daemon.
  virtual bool IsRoutineFailure(std::error_code const& ec) const = 0;
};

// What the service offers on the read characteristic beyond notify.
struct BleReadCharacteristic {
  bool readable = false;  // read property and read permission
  bool indicate = false;  // indicate property
};

class BleProto : public BleProtoBase {
public:
  // ATT error codes of the answers.
  enum AttError : int { kSuccess = 0, kReadNotPermitted = 2, kInvalidOffset = 7, kInvalidLength = 13,
                        kValueNotAllowed = 19 };
  // The largest value of one attribute.
  static constexpr unsigned kMaxAttributeValue = 512;
  // A notification the phone has not taken (or confirmed) by then closes the
  // link: a phone that reads at its own pace makes progress within it, one
  // that stopped reading does not. The same bound as ATT's own transaction
  // timeout.
  static constexpr std::chrono::milliseconds kNotifyDeadline{30000};

  BleProto(std::shared_ptr<BleGattPort> port, BleReadCharacteristic read, unsigned max_chunk,
           std::function<void()> on_close, std::size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  ~BleProto() override;

  std::pair<int, Bytes> OnCharacteristicRead(std::size_t offset) const;
  // The phone's write; it is always answered with success.
  void OnCharacteristicWrite(Bytes const& data);
  std::pair<int, Bytes> OnReadCccdRead(std::size_t offset) const { return CccdRead(read_cccd_, offset); }
  std::pair<int, Bytes> OnWriteCccdRead(std::size_t offset) const { return CccdRead(write_cccd_, offset); }
  int OnReadCccdWrite(Bytes const& data, std::size_t offset);
  int OnWriteCccdWrite(Bytes const& data, std::size_t offset);

  // A GATT answer or notification completed with an error: it closes this
  // link (logged as a warning when the link's going down explains it, else
  // as an error). The daemon and its other links go on.
  void OnFailure(std::error_code const& ec);
  void SetNotifyDeadline(std::chrono::milliseconds deadline) { notify_deadline_ = deadline; }
  // Runs each time the last queued frame has been sent and confirmed.
  void SetDrainedHandler(std::function<void()> handler) { drained_ = std::move(handler); }

  void EnableLoadHandler();
  bool IsSending() const { return in_flight_.IsLinked(); }
  // A frame is queued or on its way.
  bool HasOutput() const { return in_flight_.IsLinked() || pending_pos_ < pending_.size() || !IsOutputEmpty(); }
  Bytes const& LastChunk() const { return last_chunk_; }

private:
  static std::pair<int, Bytes> CccdRead(std::array<std::uint8_t, 2> const& value, std::size_t offset);
  int CccdWrite(std::array<std::uint8_t, 2>& value, Bytes const& data, std::size_t offset, bool is_read_cccd);
  void OnLoad();
  void OnReset();
  void SendNext(std::error_code const& ec);
  void ArmDeadline(std::chrono::milliseconds delay);
  void OnDeadline();

  std::shared_ptr<BleGattPort> port_;
  BleReadCharacteristic read_;
  unsigned max_chunk_;
  std::function<void()> on_close_;
  std::function<void()> drained_;
  std::chrono::milliseconds notify_deadline_ = kNotifyDeadline;
  std::array<std::uint8_t, 2> read_cccd_{};
  std::array<std::uint8_t, 2> write_cccd_{};
  Bytes last_chunk_;
  Bytes pending_;
  std::size_t pending_pos_ = 0;
  ScopedLink in_flight_;
  // One timer for the whole stream of notifications: armed by the first, it
  // runs on while each next one only moves `sent_at_` (re-arming the timer
  // for every notification cost a timer change and a cancelled wait each).
  // When it fires it measures from `sent_at_`, waits again for the rest, or
  // ends with the link idle.
  ScopedLink deadline_;
  std::chrono::steady_clock::time_point sent_at_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace qorv
