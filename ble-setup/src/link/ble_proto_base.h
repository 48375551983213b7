#pragma once
// The setup link's frame layer without GATT: messages of a protocol id become
// numbered, optionally sealed frames, and received chunks become messages
// again.
//
// Frame: length (2 bytes, big-endian, the whole frame) then the body; the
// body is the header {sequence (2, big-endian), protocol id (1)} and the
// payload, or with a key their XSalsa20-Poly1305 box (tag first). The nonce
// carries the frame's sequence number in bytes 0-1 and zeros after: the phone
// application builds it the same way, and uses one key in both directions, so
// the link must never number two frames alike under one key in one direction
// (see the counters below).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/pack.h"

namespace qorv {

class BleProtoBase {
public:
  using Bytes = std::vector<std::uint8_t>;
  using Key = std::shared_ptr<Bytes const>;
  using ProtoHandler = std::function<void(Bytes const&)>;
  using ErrorHandler = std::function<void(int, std::string const&)>;

  // Types of errors passed to the error handler.
  enum class Error : int { Handler = 0, Load = 1, Encoder = 2, Decoder = 3 };

  // The 3-byte frame header.
  struct Info : pack::Struct {
    Info();
    std::uint16_t seq = 0;
    std::uint8_t proto = 0;
  };

  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kHeaderSize = 3;
  static constexpr std::size_t kMinFrame = 2 + kHeaderSize;
  static constexpr std::size_t kMaxFrame = 65535;
  // Output waiting for a phone that does not read is bounded: a Load past
  // this many queued payload bytes closes the link (reported as Encoder).
  static constexpr std::size_t kDefaultMaxQueuedBytes = 4u << 20;
  // Frames one key may seal per direction before a sequence number (and so
  // a nonce) would repeat.
  static constexpr std::uint32_t kFramesPerKey = 65536;

  explicit BleProtoBase(std::size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  virtual ~BleProtoBase();
  BleProtoBase(BleProtoBase const&) = delete;
  BleProtoBase& operator=(BleProtoBase const&) = delete;

  // Throws std::runtime_error unless the key has 32 bytes.
  void SetKey(Bytes const& key);
  void ClearKey();
  bool HasKey() const { return key_ != nullptr; }

  // Throws std::runtime_error when the id has a handler already.
  void RegisterProto(std::uint8_t id, ProtoHandler handler);
  void UnregisterProto(std::uint8_t id);
  bool HasProto(std::uint8_t id) const { return protos_.count(id) != 0; }

  // Queues a message under the key in force now, then runs the load handler.
  void Load(std::uint8_t id, Bytes payload);
  // The oldest queued message as a complete frame; empty when the queue is
  // empty or the message was refused (reported).
  Bytes Output();
  // Consumes one received chunk (a chunk never spans two frames); false when
  // the chunk or the frame it completed was refused (reported).
  bool Input(Bytes const& chunk) { return Input(chunk.data(), chunk.size()); }
  bool Input(std::uint8_t const* data, std::size_t size);
  // Empties the output queue, zeroes both counters, drops a partly received
  // frame (it must never continue into the next phone's link), then runs the
  // reset handler. The key stays.
  void Reset();

  void SetLoadHandler(std::function<void()> handler) { load_handler_ = std::move(handler); }
  void ClearLoadHandler() { load_handler_ = nullptr; }
  void SetResetHandler(std::function<void()> handler) { reset_handler_ = std::move(handler); }
  void ClearResetHandler() { reset_handler_ = nullptr; }
  void SetErrorHandler(ErrorHandler handler) { error_handler_ = std::move(handler); }
  void ClearErrorHandler() { error_handler_ = nullptr; }

  // Takes the other layer's key and both counters.
  void CopyState(BleProtoBase const& other);

  bool IsOutputEmpty() const { return queue_.empty(); }
  std::size_t QueuedBytes() const { return queued_bytes_; }
  std::uint16_t OutputCounter() const { return out_seq_; }
  std::uint16_t InputCounter() const { return in_seq_; }
  // A frame is partly received.
  bool IsReassembling() const { return len_pos_ != 0; }

protected:
  void Report(Error type, std::string const& text);

private:
  struct Item {
    Bytes payload;
    Key key;
    std::uint8_t proto;
  };
  // Counts the frames numbered under one key in one direction.
  struct KeyUse {
    std::weak_ptr<Bytes const> key;
    std::uint32_t frames = 0;
    // False once the key has numbered every sequence number once.
    bool Take(Key const& current);
  };

  void ClearInput();
  bool CompleteFrame();
  bool OpenFrame(Bytes& body, Key const& key);

  Key key_;
  std::map<std::uint8_t, ProtoHandler> protos_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t max_queued_bytes_;
  std::uint16_t out_seq_ = 0;
  std::uint16_t in_seq_ = 0;
  KeyUse out_use_;
  KeyUse in_use_;
  std::function<void()> load_handler_;
  std::function<void()> reset_handler_;
  ErrorHandler error_handler_;

  // Reassembly.
  Key in_key_;
  std::uint16_t body_pos_ = 0;
  std::uint8_t len_pos_ = 0;
  std::uint8_t len_bytes_[2] = {0, 0};
  Bytes body_;
  Bytes payload_;
};

}  // namespace qorv
