/*
 * Drives a BleProtoBase over GATT. Queued frames are pulled one at a time through Output, cut into
 * chunks that fit the MTU, and sent through the BleGattPort as notifications or indications. Each
 * completion calls SendNext for the next chunk. Phone writes go straight to Input, and nothing is
 * sent unless the read CCCD has notify or indicate set. One timer bounds how long a chunk may stay
 * unconfirmed, and the weak copies of alive_ make callbacks that run after destruction do nothing.
 */
#include "link/ble_proto.h"

#include <algorithm>

#include "qorv/log.h"

namespace qorv {
namespace {

constexpr char kPrefix[] = "BLE Proto: ";

// Produces text of the form "[category:value]: message" for the log line in OnFailure.
std::string ErrorText(std::error_code const& ec) {
  return std::string("[") + ec.category().name() + ":" + std::to_string(ec.value()) + "]: " + ec.message();
}

}  // namespace

BleProto::BleProto(std::shared_ptr<BleGattPort> port, BleReadCharacteristic read, unsigned max_chunk,
                   std::function<void()> on_close, std::size_t max_queued_bytes)
    : BleProtoBase(max_queued_bytes), port_(std::move(port)), read_(read), max_chunk_(max_chunk), on_close_(std::move(on_close)) {
  // The base runs this from Reset, so a reset of the frame layer also clears the CCCDs, chunks and
  // in-flight state kept here.
  SetResetHandler([this] { OnReset(); });
  EnableLoadHandler();
}

BleProto::~BleProto() {
  // Both handlers capture this, so they are cleared before the base part outlives the derived
  // part.
  ClearResetHandler();
  ClearLoadHandler();
}

void BleProto::EnableLoadHandler() { SetLoadHandler([this] { OnLoad(); }); }

std::pair<int, BleProto::Bytes> BleProto::OnCharacteristicRead(std::size_t offset) const {
  if (!read_.readable) return {kReadNotPermitted, {}};
  // An offset equal to the chunk size is allowed and yields an empty value; for a 20-byte chunk,
  // offset 20 succeeds and offset 21 gives kInvalidOffset.
  if (offset > last_chunk_.size()) return {kInvalidOffset, {}};
  return {kSuccess, Bytes(last_chunk_.begin() + static_cast<std::ptrdiff_t>(offset), last_chunk_.end())};
}

void BleProto::OnCharacteristicWrite(Bytes const& data) { Input(data); }

std::pair<int, BleProto::Bytes> BleProto::CccdRead(std::array<std::uint8_t, 2> const& value, std::size_t offset) {
  if (offset > value.size()) return {kInvalidOffset, {}};
  return {kSuccess, Bytes(value.begin() + static_cast<std::ptrdiff_t>(offset), value.end())};
}

int BleProto::CccdWrite(std::array<std::uint8_t, 2>& value, Bytes const& data, std::size_t offset,
                        bool is_read_cccd) {
  std::size_t const n = data.size();
  // Only 1- or 2-byte writes carry a value; an empty write at offset 2 passes both checks and
  // succeeds without copying.
  if ((offset <= 1 && n == 0) || n > 2) return kInvalidLength;
  // For example, offset 1 with 2 bytes reaches 3 and is refused.
  if (offset + n > 2) return kInvalidOffset;
  if (offset == 0) {
    // Bit 0x02 enables indications and 0x01 notifications. The read CCCD takes indications only
    // when the characteristic offers them, and the write CCCD takes neither.
    if (is_read_cccd && (data[0] & 0x02) && !read_.indicate) return kValueNotAllowed;
    if (!is_read_cccd && (data[0] & 0x03)) return kValueNotAllowed;
  }
  std::copy(data.begin(), data.end(), value.begin() + static_cast<std::ptrdiff_t>(offset));
  return kSuccess;
}

int BleProto::OnReadCccdWrite(Bytes const& data, std::size_t offset) {
  int const rc = CccdWrite(read_cccd_, data, offset, true);
  // Subscribing may start sending frames that were queued while the phone was not listening.
  if (rc == kSuccess) OnLoad();
  return rc;
}

int BleProto::OnWriteCccdWrite(Bytes const& data, std::size_t offset) {
  return CccdWrite(write_cccd_, data, offset, false);
}

void BleProto::OnLoad() {
  if (in_flight_.IsLinked() || IsOutputEmpty() || (read_cccd_[0] & 0x03) == 0) return;
  // An empty error code makes SendNext start as if a previous chunk had succeeded.
  SendNext({});
}

void BleProto::OnReset() {
  // A notification of the closed link completes into nothing: the next
  // phone's sending must not wait for it.
  in_flight_ = Link();
  deadline_ = Link();
  read_cccd_ = {0, 0};
  write_cccd_ = {0, 0};
  last_chunk_.clear();
  pending_.clear();
  pending_pos_ = 0;
}

void BleProto::SendNext(std::error_code const& ec) {
  in_flight_ = Link();
  if (ec) {
    OnFailure(ec);
    return;
  }
  // Output also returns empty when it refused a frame, which ends this round even if more is
  // queued; the next Load restarts it.
  if (pending_pos_ >= pending_.size()) {
    pending_ = Output();
    pending_pos_ = 0;
    if (pending_.empty()) {
      // Last thing here: the handler may queue the next message.
      if (IsOutputEmpty() && drained_) drained_();
      return;
    }
  }
  unsigned const mtu = port_->GetMtu();
  // The 3 bytes are the ATT notification header: an MTU of 23 leaves 20 bytes per chunk.
  std::size_t n = mtu > 3 ? mtu - 3 : 0;
  // For example, MTU 247, max_chunk_ 200 and 1000 bytes left give a 200-byte chunk.
  n = std::min<std::size_t>({n, max_chunk_, kMaxAttributeValue, pending_.size() - pending_pos_});
  // Here bytes remain, so n is 0 only when the MTU is 3 or less or max_chunk_ is 0; the rest of
  // the frame stays pending.
  if (n == 0) {
    Report(Error::Encoder, "No room for a chunk [mtu:" + std::to_string(mtu) + "]");
    return;
  }
  auto const from = pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_);
  // Kept so that a read of the characteristic returns the latest chunk.
  last_chunk_.assign(from, from + static_cast<std::ptrdiff_t>(n));
  pending_pos_ += n;
  std::weak_ptr<char> alive = alive_;
  // Every chunk moves sent_at_, and the running deadline measures from it.
  sent_at_ = port_->Now();
  in_flight_ = port_->Notify((read_cccd_[0] & 0x02) != 0, last_chunk_, [this, alive](std::error_code const& e) {
    if (alive.lock()) SendNext(e);
  });
  // The in-flight send may have completed inside Notify already.
  if (in_flight_.IsLinked() && !deadline_.IsLinked()) ArmDeadline(notify_deadline_);
}

void BleProto::ArmDeadline(std::chrono::milliseconds delay) {
  std::weak_ptr<char> alive = alive_;
  deadline_ = port_->StartTimer(delay, [this, alive] {
    if (alive.lock()) OnDeadline();
  });
}

void BleProto::OnDeadline() {
  deadline_ = Link();
  // Everything sent was taken: an idle link has no deadline.
  if (!in_flight_.IsLinked()) return;
  // For example, with a 30000 ms deadline and the last chunk sent 12000 ms before the timer fires,
  // it waits another 18000 ms.
  auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(port_->Now() - sent_at_);
  if (waited < notify_deadline_) {
    ArmDeadline(notify_deadline_ - waited);
    return;
  }
  // Dropping the in-flight link keeps a late completion from continuing the stream; the report
  // goes to the error handler.
  in_flight_ = Link();
  Report(Error::Encoder, "Notification not confirmed within " + std::to_string(notify_deadline_.count()) + " ms");
}

void BleProto::OnFailure(std::error_code const& ec) {
  if (!ec) return;
  bool const routine = port_->IsRoutineFailure(ec);
  Log::Stream(routine ? Log::Level::Warning : Log::Level::Error) << kPrefix << "Failed " << ErrorText(ec) << std::endl;
  // No later Load starts sending on this link; on_close_ runs only after both links are dropped.
  ClearLoadHandler();
  in_flight_ = Link();
  deadline_ = Link();
  if (on_close_) on_close_();
}

}  // namespace qorv
