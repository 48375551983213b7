// kelvo: a self-describing binary container of a header part and a body part.
//
// Each part is an 8-byte part header (type, format, compression, length) and
// its payload; the container is the header part followed by the body part.
// Every failure is a std::runtime_error with a fixed text; incomplete input is
// reported by returning the unchanged start position, so stream readers can
// retry once more bytes have arrived.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qorv {

// Whether a part is the header or the body of its container.
enum class kelvo_part_type : uint32_t {
  body = 0,
  header = 1,
};

namespace kelvo_part_payload {

// How a payload is to be read. The wire bytes differ from these values.
enum class format : uint32_t {
  raw = 0,
  text = 1,
  json = 2,
};

// Compression asked for when composing. The wire only tells whether a part is
// compressed, so every compressed part reads back as zlib_default.
enum class compression : uint32_t {
  none = 0,
  zlib_default = 1,
  zlib_fastest = 2,
  zlib_best = 3,
  zlib_level_1 = 4,
  zlib_level_2 = 5,
  zlib_level_3 = 6,
  zlib_level_4 = 7,
  zlib_level_5 = 8,
  zlib_level_6 = 9,
  zlib_level_7 = 10,
  zlib_level_8 = 11,
  zlib_level_9 = 12,
};

// Conversions between payload bytes and the values users keep in parts.
// Specialised here for bytes and text; kelvo/json.h adds JSON values.
template <class T> format get_format();
template <class T> std::vector<uint8_t> to_bytes(const T& value);
template <class T> T from_bytes(const std::vector<uint8_t>& bytes);

template <> inline format get_format<std::vector<uint8_t>>() { return format::raw; }
template <> inline std::vector<uint8_t> to_bytes<std::vector<uint8_t>>(const std::vector<uint8_t>& value) {
  return value;
}
template <> inline std::vector<uint8_t> from_bytes<std::vector<uint8_t>>(const std::vector<uint8_t>& bytes) {
  return bytes;
}

template <> inline format get_format<std::string>() { return format::text; }
template <> inline std::vector<uint8_t> to_bytes<std::string>(const std::string& value) {
  return std::vector<uint8_t>(value.begin(), value.end());
}
template <> inline std::string from_bytes<std::string>(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace kelvo_part_payload

// Anything that can be written to and read from bytes.
class kelvo_serializer {
 public:
  virtual ~kelvo_serializer() = default;

  std::vector<uint8_t> compose() const;
  void compose(std::vector<uint8_t>& out) const;
  // Returns the position behind the decoded object, or pos itself when the
  // input does not yet hold all of it.
  unsigned parse(const std::vector<uint8_t>& in, unsigned pos);

 protected:
  virtual void compose_impl(std::vector<uint8_t>& out) const = 0;
  virtual unsigned parse_impl(const std::vector<uint8_t>& in, unsigned pos) = 0;
};

// The data of one part: format, compression, size limit and the payload,
// always held uncompressed.
class kelvo_part_ctx {
 public:
  using format = kelvo_part_payload::format;
  using compression = kelvo_part_payload::compression;
  static constexpr unsigned no_size_limit = 0xFFFFFFFFu;

  class impl;

  kelvo_part_ctx();
  kelvo_part_ctx(const kelvo_part_ctx& other);
  kelvo_part_ctx(kelvo_part_ctx&& other);
  kelvo_part_ctx& operator=(const kelvo_part_ctx& other);
  kelvo_part_ctx& operator=(kelvo_part_ctx&& other);
  virtual ~kelvo_part_ctx();

  explicit kelvo_part_ctx(const std::vector<uint8_t>& payload);
  kelvo_part_ctx(const std::vector<uint8_t>& payload, format f);
  kelvo_part_ctx(const std::vector<uint8_t>& payload, compression c);
  kelvo_part_ctx(const std::vector<uint8_t>& payload, unsigned size_limit);
  kelvo_part_ctx(const std::vector<uint8_t>& payload, format f, compression c);
  kelvo_part_ctx(const std::vector<uint8_t>& payload, format f, unsigned size_limit);
  kelvo_part_ctx(const std::vector<uint8_t>& payload, compression c, unsigned size_limit);
  kelvo_part_ctx(const std::vector<uint8_t>& payload, format f, compression c, unsigned size_limit);
  explicit kelvo_part_ctx(std::vector<uint8_t>&& payload);
  kelvo_part_ctx(std::vector<uint8_t>&& payload, format f);
  kelvo_part_ctx(std::vector<uint8_t>&& payload, compression c);
  kelvo_part_ctx(std::vector<uint8_t>&& payload, unsigned size_limit);
  kelvo_part_ctx(std::vector<uint8_t>&& payload, format f, compression c);
  kelvo_part_ctx(std::vector<uint8_t>&& payload, format f, unsigned size_limit);
  kelvo_part_ctx(std::vector<uint8_t>&& payload, compression c, unsigned size_limit);
  kelvo_part_ctx(std::vector<uint8_t>&& payload, format f, compression c, unsigned size_limit);

  // A part holding a value (text, JSON), converted with kelvo_part_payload.
  template <class V,
            class = std::enable_if_t<!std::is_base_of<kelvo_part_ctx, std::decay_t<V>>::value &&
                                     !std::is_same<std::decay_t<V>, std::vector<uint8_t>>::value>>
  explicit kelvo_part_ctx(const V& value)
      : kelvo_part_ctx(kelvo_part_payload::to_bytes<V>(value), kelvo_part_payload::get_format<V>()) {}

  format get_format() const;
  void set_format(format f);
  compression get_compression() const;
  void set_compression(compression c);
  unsigned get_size_limit() const;
  void set_size_limit(unsigned size_limit);

  const std::vector<uint8_t>& get_payload() const&;
  std::vector<uint8_t>&& get_payload() &&;
  std::vector<uint8_t> get_payload() const&&;
  void set_payload(std::vector<uint8_t>&& payload);
  void set_payload(const std::vector<uint8_t>& payload);

  // The payload converted to T, whatever the part's format says.
  template <class T> T get() const { return kelvo_part_payload::from_bytes<T>(get_payload()); }

  // Format, compression and payload; part type and size limit are ignored.
  bool operator==(const kelvo_part_ctx& other) const;
  bool operator!=(const kelvo_part_ctx& other) const { return !(*this == other); }

 protected:
  kelvo_part_type get_part_type() const;
  void set_part_type(kelvo_part_type type);

  impl* impl_;
};

// A part whose type is always T, whatever type byte it was parsed from.
template <kelvo_part_type T>
class kelvo_part : public kelvo_part_ctx, public kelvo_serializer {
 public:
  kelvo_part();
  kelvo_part(const kelvo_part& other);
  kelvo_part(kelvo_part&& other);
  kelvo_part& operator=(const kelvo_part& other);
  kelvo_part& operator=(kelvo_part&& other);
  ~kelvo_part() override;

  // Any argument list of a kelvo_part_ctx constructor.
  template <class A, class... R,
            class = std::enable_if_t<!std::is_same<std::decay_t<A>, kelvo_part>::value>>
  kelvo_part(A&& first, R&&... rest) : kelvo_part_ctx(std::forward<A>(first), std::forward<R>(rest)...) {
    init();
  }

  void init();

  bool operator==(const kelvo_part& other) const;
  bool operator!=(const kelvo_part& other) const { return !(*this == other); }

 protected:
  void compose_impl(std::vector<uint8_t>& out) const override;
  unsigned parse_impl(const std::vector<uint8_t>& in, unsigned pos) override;
};

extern template class kelvo_part<kelvo_part_type::header>;
extern template class kelvo_part<kelvo_part_type::body>;

// A part of either type, keeping the type it was given or parsed with.
class kelvo_any_part : public kelvo_part_ctx, public kelvo_serializer {
 public:
  kelvo_any_part();
  kelvo_any_part(const kelvo_any_part& other);
  kelvo_any_part(kelvo_any_part&& other);
  kelvo_any_part& operator=(const kelvo_any_part& other);
  kelvo_any_part& operator=(kelvo_any_part&& other);
  ~kelvo_any_part() override;

  kelvo_part_type get_type() const;
  void set_type(kelvo_part_type type);
  void set_default_type();

  bool operator==(const kelvo_any_part& other) const;
  bool operator!=(const kelvo_any_part& other) const { return !(*this == other); }

 protected:
  void compose_impl(std::vector<uint8_t>& out) const override;
  unsigned parse_impl(const std::vector<uint8_t>& in, unsigned pos) override;
};

// The frame of one message: a header part and a body part, nothing between.
class kelvo : public kelvo_serializer {
 public:
  kelvo() = default;
  kelvo(const kelvo_part<kelvo_part_type::header>& h, const kelvo_part<kelvo_part_type::body>& b);
  kelvo(kelvo_part<kelvo_part_type::header>&& h, kelvo_part<kelvo_part_type::body>&& b);
  kelvo(const kelvo_part<kelvo_part_type::header>& h, kelvo_part<kelvo_part_type::body>&& b);
  kelvo(kelvo_part<kelvo_part_type::header>&& h, const kelvo_part<kelvo_part_type::body>& b);

  // Header part from the first value, body part from the second, each with
  // the format of its value type, uncompressed and without a size limit.
  template <class H, class B> kelvo(const H& h, const B& b) : header(h), body(b) {}

  bool operator==(const kelvo& other) const;
  bool operator!=(const kelvo& other) const { return !(*this == other); }

  kelvo_part<kelvo_part_type::header> header;
  kelvo_part<kelvo_part_type::body> body;

 protected:
  void compose_impl(std::vector<uint8_t>& out) const override;
  unsigned parse_impl(const std::vector<uint8_t>& in, unsigned pos) override;
};

struct kelvo_version {
  struct version {
    uint32_t patch;
    uint32_t minor;
    uint32_t major;
  };
  static version get();
  static std::string get_string();
};

}  // namespace qorv
