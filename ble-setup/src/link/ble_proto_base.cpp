/*
 * Implements the frame layer. Load queues a payload with the key in force, and Output turns the
 * oldest payload into a length-prefixed frame, sealed with crypto_secretbox under a nonce built
 * from its sequence number. Input reassembles chunks into frames, and OpenFrame checks and opens
 * them and passes the payload to the handler registered for its protocol id. Each direction has
 * its own 16-bit counter and a KeyUse that refuses frames once one key has numbered 65536 of them.
 * Failures go to the error handler through Report; only SetKey and RegisterProto throw.
 */
#include "link/ble_proto_base.h"

#include <sodium.h>

#include <cstring>
#include <exception>
#include <stdexcept>

namespace qorv {
namespace {

using Bytes = BleProtoBase::Bytes;

// Sequence 258 gives nonce bytes 01 02 followed by zeros.
void SequenceNonce(std::uint8_t (&nonce)[crypto_secretbox_NONCEBYTES], std::uint16_t seq) {
  std::memset(nonce, 0, sizeof(nonce));
  nonce[0] = static_cast<std::uint8_t>(seq >> 8);
  nonce[1] = static_cast<std::uint8_t>(seq);
}

// Keys are wiped when the last frame that used them is gone.
BleProtoBase::Key MakeKey(Bytes const& key) {
  // Each queued Item and in-flight input keeps the copy alive; the deleter zeroes it before
  // freeing once the last holder lets go.
  return BleProtoBase::Key(new Bytes(key), [](Bytes const* k) {
    sodium_memzero(const_cast<std::uint8_t*>(k->data()), k->size());
    delete k;
  });
}

}  // namespace

// These tie the header's sizes to libsodium's.
static_assert(BleProtoBase::kTagSize == crypto_secretbox_MACBYTES);
static_assert(BleProtoBase::kKeySize == crypto_secretbox_KEYBYTES);

BleProtoBase::Info::Info() {
  // Registration order is wire order: the sequence first, then the protocol id, matching the
  // header Output writes by hand.
  Register(std::make_shared<pack::Reference<endian::Type::Big, std::uint16_t>>(&seq));
  Register(std::make_shared<pack::Reference<endian::Type::Big, std::uint8_t>>(&proto));
  EndRegistration();
}

BleProtoBase::BleProtoBase(std::size_t max_queued_bytes) : max_queued_bytes_(max_queued_bytes) {}

BleProtoBase::~BleProtoBase() {
  if (!body_.empty()) sodium_memzero(body_.data(), body_.size());
}

bool BleProtoBase::KeyUse::Take(Key const& current) {
  // Ownership is compared, not bytes, so a SetKey with identical bytes still counts as a new key
  // and restarts the count at zero.
  if (key.owner_before(current) || current.owner_before(key)) {
    key = current;
    frames = 0;
  }
  if (!current) return true;  // plain frames carry no secret to protect
  // The limit equals the number of distinct 16-bit sequence values, so the 65537th frame under one
  // key is refused.
  if (frames >= kFramesPerKey) return false;
  ++frames;
  return true;
}

void BleProtoBase::SetKey(Bytes const& key) {
  if (key.size() != kKeySize) {
    throw std::runtime_error("BleProtoBase: Invalid key size: " + std::to_string(key.size()));
  }
  // Already queued items keep the key they were loaded with.
  key_ = MakeKey(key);
}

void BleProtoBase::ClearKey() { key_.reset(); }

void BleProtoBase::RegisterProto(std::uint8_t id, ProtoHandler handler) {
  // emplace leaves an existing handler in place when the id is taken.
  if (!protos_.emplace(id, std::move(handler)).second) {
    throw std::runtime_error("Can't register second proto [" + std::to_string(id) + "] handler");
  }
}

void BleProtoBase::UnregisterProto(std::uint8_t id) { protos_.erase(id); }

void BleProtoBase::Report(Error type, std::string const& text) {
  if (error_handler_) {
    // A copy, so the handler may replace or clear itself while it runs.
    auto handler = error_handler_;
    handler(static_cast<int>(type), text);
  }
}

void BleProtoBase::Load(std::uint8_t id, Bytes payload) {
  // Only payload bytes are counted, not frame overhead; with 10 bytes of room left, a 20-byte
  // payload is refused and dropped.
  if (queued_bytes_ + payload.size() > max_queued_bytes_) {
    Report(Error::Encoder, "Output queue full [" + std::to_string(queued_bytes_) + "+" + std::to_string(payload.size()) +
                        "]");
    return;
  }
  queued_bytes_ += payload.size();
  queue_.push_back(Item{std::move(payload), key_, id});
  if (load_handler_) {
    try {
      // Exceptions from the handler are reported as Load errors instead of reaching the caller of
      // Load.
      auto handler = load_handler_;
      handler();
    } catch (std::exception const& e) {
      Report(Error::Load, std::string("Failed to handle load") + e.what());
    } catch (...) {
      Report(Error::Load, "Failed to handle load");
    }
  }
}

Bytes BleProtoBase::Output() {
  if (queue_.empty()) return {};
  Item item = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= item.payload.size();

  std::size_t const overhead = item.key ? kTagSize : 0;
  // The length field counts itself: a 100-byte payload makes a 121-byte frame with a key and 105
  // without.
  std::size_t const size = 2 + kHeaderSize + overhead + item.payload.size();
  // The item is already popped, so an oversized or refused message is dropped, not retried.
  if (size > kMaxFrame) {
    Report(Error::Encoder, "Output frame too big [" + std::to_string(size) + "]");
    return {};
  }
  if (!out_use_.Take(item.key)) {
    Report(Error::Encoder, "Output sequence numbers used up under one key");
    return {};
  }
  Bytes frame(size);
  frame[0] = static_cast<std::uint8_t>(size >> 8);
  frame[1] = static_cast<std::uint8_t>(size);
  // The plain header and payload are written after the 2 length bytes and room for the tag, so the
  // box (tag first) is sealed in place over them.
  std::uint8_t* const plain = frame.data() + 2 + overhead;
  plain[0] = static_cast<std::uint8_t>(out_seq_ >> 8);
  plain[1] = static_cast<std::uint8_t>(out_seq_);
  plain[2] = item.proto;
  if (!item.payload.empty()) std::memcpy(plain + kHeaderSize, item.payload.data(), item.payload.size());
  if (item.key) {
    std::uint8_t nonce[crypto_secretbox_NONCEBYTES];
    SequenceNonce(nonce, out_seq_);
    if (crypto_secretbox_easy(frame.data() + 2, plain, kHeaderSize + item.payload.size(), nonce,
                              item.key->data()) != 0) {
      Report(Error::Encoder, "Failed encryption");
      return {};
    }
  }
  // The counter advances only for frames actually built, and wraps from 65535 to 0.
  ++out_seq_;
  return frame;
}

void BleProtoBase::ClearInput() {
  in_key_.reset();
  body_pos_ = 0;
  len_pos_ = 0;
  body_.clear();
}

bool BleProtoBase::Input(std::uint8_t const* data, std::size_t size) {
  if (size == 0) return true;
  std::size_t pos = 0;
  if (len_pos_ < 2) {
    // The key is fixed at a frame's first length byte, so a SetKey during reassembly applies only
    // from the next frame.
    if (len_pos_ == 0) in_key_ = key_;
    while (len_pos_ < 2 && pos < size) len_bytes_[len_pos_++] = data[pos++];
    if (len_pos_ < 2) return true;
    // For example, bytes 00 20 give a 32-byte frame with a 30-byte body.
    std::size_t const length = (std::size_t(len_bytes_[0]) << 8) | len_bytes_[1];
    if (length < kMinFrame) {
      ClearInput();
      Report(Error::Decoder, "Input frame too short [" + std::to_string(length) + "]");
      return false;
    }
    body_.resize(length - 2);
    if (pos == size) return true;
    // A chunk may carry the length and the body's start, but never bytes past the end of this
    // frame.
    if (size - pos > body_.size()) {
      std::size_t const bsize = body_.size();
      ClearInput();
      Report(Error::Decoder, "Input chunk too long [bsize:" + std::to_string(bsize) + "; bpos:" + std::to_string(pos) +
                          "; csize:" + std::to_string(size) + "]");
      return false;
    }
  } else if (body_pos_ + size > body_.size()) {
    std::size_t const bsize = body_.size();
    std::size_t const bpos = body_pos_;
    ClearInput();
    Report(Error::Decoder, "Input chunk contains multiple frames [bsize:" + std::to_string(bsize) + "; bpos:" +
                        std::to_string(bpos) + "; csize:" + std::to_string(size) + "]");
    return false;
  }
  std::memcpy(body_.data() + body_pos_, data + pos, size - pos);
  // The body holds at most 65533 bytes, so the position fits in 16 bits.
  body_pos_ = static_cast<std::uint16_t>(body_pos_ + (size - pos));
  if (body_pos_ < body_.size()) return true;
  return CompleteFrame();
}

bool BleProtoBase::CompleteFrame() {
  // The buffers go back to the layer when done, so a stream of large frames
  // does not allocate (and return to the system) 64 KiB per frame; a
  // handler that feeds Input again meanwhile just gets fresh ones.
  Bytes body;
  body.swap(body_);
  Key key = std::move(in_key_);
  ClearInput();
  bool const ok = OpenFrame(body, key);
  if (key) sodium_memzero(body.data(), body.size());
  // A handler that fed Input meanwhile left a fresh buffer in body_; only when none did is this
  // one kept for reuse.
  if (body_.capacity() == 0) {
    body.clear();
    body_.swap(body);
  }
  return ok;
}

bool BleProtoBase::OpenFrame(Bytes& body, Key const& key) {
  // The expected number advances for every completed frame, including frames refused below.
  std::uint16_t const expected = in_seq_++;
  std::size_t offset = 0;
  if (key) {
    if (!in_use_.Take(key)) {
      Report(Error::Decoder, "Input sequence numbers used up under one key");
      return false;
    }
    std::uint8_t nonce[crypto_secretbox_NONCEBYTES];
    SequenceNonce(nonce, expected);
    // Opened in place: the plain text lands behind the tag.
    if (body.size() < kTagSize + kHeaderSize ||
        crypto_secretbox_open_easy(body.data() + kTagSize, body.data(), body.size(), nonce, key->data()) != 0) {
      Report(Error::Decoder, "Failed decryption");
      return false;
    }
    offset = kTagSize;
  }
  Info info;
  try {
    // The header is read from behind the tag when the frame was sealed.
    info.Unpack(body, offset);
  } catch (std::exception const& e) {
    Report(Error::Decoder, std::string("Failed decoder: ") + e.what());
    return false;
  }
  if (info.seq != expected) {
    Report(Error::Decoder, "Failed decoder: Sequenc number mismatch: " + std::to_string(info.seq) + "!=" +
                               std::to_string(expected));
    return false;
  }
  auto found = protos_.find(info.proto);
  if (found == protos_.end()) {
    Report(Error::Decoder, "Failed decoder: Unknown proto: " + std::to_string(info.proto));
    return false;
  }
  Bytes payload;
  // Reuses the kept buffer; a handler that reenters Input finds payload_ empty and uses a fresh
  // one.
  payload.swap(payload_);
  payload.assign(body.begin() + static_cast<std::ptrdiff_t>(offset + kHeaderSize), body.end());
  // A copy: the handler may unregister itself.
  ProtoHandler handler = found->second;
  try {
    handler(payload);
  } catch (std::exception const& e) {
    Report(Error::Handler, "Failed input handler [" + std::to_string(info.proto) + "]" + e.what());
  } catch (...) {
    Report(Error::Handler, "Failed input handler [" + std::to_string(info.proto) + "]");
  }
  // Plain text of a sealed frame is wiped before the buffer is kept.
  if (key) sodium_memzero(payload.data(), payload.size());
  if (payload_.capacity() == 0) {
    payload.clear();
    payload_.swap(payload);
  }
  return true;
}

void BleProtoBase::Reset() {
  queue_.clear();
  queued_bytes_ = 0;
  out_seq_ = 0;
  in_seq_ = 0;
  // Fresh counts follow the zeroed sequence numbers, which start again at 0.
  out_use_ = KeyUse{};
  in_use_ = KeyUse{};
  ClearInput();
  if (reset_handler_) {
    auto handler = reset_handler_;
    handler();
  }
}

// Only the key and counters are taken; the KeyUse counts, queue and partial input stay as they
// are.
void BleProtoBase::CopyState(BleProtoBase const& other) {
  key_ = other.key_;
  out_seq_ = other.out_seq_;
  in_seq_ = other.in_seq_;
}

}  // namespace qorv
