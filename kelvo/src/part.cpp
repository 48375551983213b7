/*
 * Implements the part and part-header types of the container: public enums are mapped to wire
 * bytes and back, the 8-byte part header is written and read, and one part is composed or parsed
 * with optional zlib. Each kelvo_part_ctx handle owns one impl through impl_, and kelvo_part<T>
 * and kelvo_any_part pass compose and parse straight to it. Composing runs compose, compose_impl,
 * impl::compose_impl, an optional zlib_transform, the header bytes and then the payload bytes.
 * Parsing runs parse, parse_impl, impl::parse_impl and check, then converts the wire bytes and
 * either copies or inflates the payload. Wire values differ from public ones: public json is 2 but
 * travels as byte 1.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "kelvo/kelvo.h"
#include "part_impl.h"
#include "zlib_transform.h"

namespace qorv {

namespace {

using wire = kelvo_part_ctx::impl::header;
using kelvo_part_payload::compression;
using kelvo_part_payload::format;

// Upper bound on the chunk size handed to zlib_transform; a smaller size limit replaces it, so a
// limit of 1000 gives chunks of 1000.
constexpr unsigned max_chunk = 32768;

// Public compression value to zlib level: zlib_default gives -1 (zlib's default), fastest gives 1
// and best gives 9. zlib_level_1 to zlib_level_9 (values 4 to 12) give the value minus 3, so
// zlib_level_5 (8) gives 5. none (0) throws, so this is only called for compressed parts.
int zlib_level(compression c) {
  const auto value = static_cast<uint32_t>(c);
  if (value == 1) return -1;
  if (value == 2) return 1;
  if (value == 3) return 9;
  if (value >= 4 && value <= 12) return static_cast<int>(value) - 3;
  throw std::runtime_error("Unknown KelVo compression");
}

// The switch covers every enumerator; the throw is reached only by a value cast from an integer
// outside the enum.
wire::type to_wire(kelvo_part_type t) {
  switch (t) {
    case kelvo_part_type::body: return wire::type::body;
    case kelvo_part_type::header: return wire::type::header;
  }
  throw std::runtime_error("Unknown KelVo type");
}

wire::format to_wire(format f) {
  switch (f) {
    case format::raw: return wire::format::raw;
    case format::text: return wire::format::text;
    case format::json: return wire::format::json;
  }
  throw std::runtime_error("Unknown KelVo format");
}

// All values 1 to 12 become the single zlib byte, so the chosen level never reaches the wire.
wire::compression to_wire(compression c) {
  const auto value = static_cast<uint32_t>(c);
  if (value == 0) return wire::compression::none;
  if (value <= 12) return wire::compression::zlib;
  throw std::runtime_error("Unknown KelVo compression");
}

// Inverses of the wire enums. They differ from the public numbering: wire 2 is body (public 0) and
// wire 3 is raw (public 0).
kelvo_part_type from_wire_type(uint8_t b) {
  if (b == 1) return kelvo_part_type::header;
  if (b == 2) return kelvo_part_type::body;
  throw std::runtime_error("Unknown KelVo type (raw)");
}

format from_wire_format(uint8_t b) {
  if (b == 1) return format::json;
  if (b == 2) return format::text;
  if (b == 3) return format::raw;
  throw std::runtime_error("Unknown KelVo format (raw)");
}

// Only byte 1 counts as compressed; any other nonzero byte throws.
compression from_wire_compression(uint8_t b) {
  if (b == 0) return compression::none;
  if (b == 1) return compression::zlib_default;
  throw std::runtime_error("Unknown KelVo compression (raw)");
}

}  // namespace

// ---- kelvo_serializer ----

std::vector<uint8_t> kelvo_serializer::compose() const {
  // Starts from an empty vector, whereas the overload below appends to whatever out already holds.
  std::vector<uint8_t> out;
  compose_impl(out);
  return out;
}

void kelvo_serializer::compose(std::vector<uint8_t>& out) const { compose_impl(out); }

unsigned kelvo_serializer::parse(const std::vector<uint8_t>& in, unsigned pos) { return parse_impl(in, pos); }

// ---- the 8-byte part header ----

uint8_t wire::unpack_u8(const std::vector<uint8_t>& in, size_t pos) {
  // pos at or past the end throws; with 5 bytes and pos 5 the text reads "Possition [5] out of
  // range [5]".
  if (pos >= in.size()) {
    throw std::runtime_error("Can't unpack element: Possition [" + std::to_string(pos) + "] out of range [" +
                             std::to_string(in.size()) + "]");
  }
  return in[pos];
}

uint32_t wire::unpack_u32_be(const std::vector<uint8_t>& in, size_t pos) {
  if (pos >= in.size()) {
    throw std::runtime_error("Can't unpack element: Possition [" + std::to_string(pos) + "] out of range [" +
                             std::to_string(in.size()) + "]");
  }
  // pos inside the input but fewer than 4 bytes left: with 10 bytes and pos 8 this names 2 bytes
  // at 8, expected 4.
  if (in.size() - pos < 4) {
    throw std::runtime_error("Can't unpack element: Input too short [" + std::to_string(in.size() - pos) +
                             "] at [" + std::to_string(pos) + "] expected [4]");
  }
  // Big-endian: bytes 00 00 01 02 give 258.
  return (uint32_t{in[pos]} << 24) | (uint32_t{in[pos + 1]} << 16) | (uint32_t{in[pos + 2]} << 8) |
         uint32_t{in[pos + 3]};
}

void wire::compose_impl(std::vector<uint8_t>& out) const {
  // Order on the wire is type, format, compression, reserved, then the length big-endian; a length
  // of 300 is written as 00 00 01 2C.
  const uint8_t bytes[8] = {static_cast<uint8_t>(part_type),    static_cast<uint8_t>(payload_format),
                            static_cast<uint8_t>(payload_compression), reserved,
                            static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length)};
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// Reads the raw bytes only; their meaning is checked by the part.
unsigned wire::parse_impl(const std::vector<uint8_t>& in, unsigned pos) {
  // at is a size_t, so at + 1 to at + 4 below cannot wrap. Testing at <= in.size() first keeps the
  // subtraction from wrapping.
  const size_t at = pos;
  if (at <= in.size() && in.size() - at >= size) {
    // All eight bytes are there: read them without a check per field.
    const uint8_t* p = in.data() + at;
    part_type = static_cast<type>(p[0]);
    payload_format = static_cast<format>(p[1]);
    payload_compression = static_cast<compression>(p[2]);
    reserved = p[3];
    length = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | uint32_t{p[7]};
    return pos + size;
  }
  // Short input: the field that runs past the end names the failure.
  part_type = static_cast<type>(unpack_u8(in, at));
  payload_format = static_cast<format>(unpack_u8(in, at + 1));
  payload_compression = static_cast<compression>(unpack_u8(in, at + 2));
  reserved = unpack_u8(in, at + 3);
  length = unpack_u32_be(in, at + 4);
  return pos + size;
}

// ---- one part ----

void kelvo_part_ctx::impl::compose_impl(std::vector<uint8_t>& out) const {
  // The stored payload is uncompressed; a compressed copy exists only for the duration of this
  // call.
  std::vector<uint8_t> compressed;
  const bool compress = payload_compression != compression::none;
  if (compress) {
    compressed = zlib_transform(payload, true, zlib_level(payload_compression), std::min(size_limit, max_chunk),
                                size_limit);
  }
  const std::vector<uint8_t>& bytes = compress ? compressed : payload;
  // The limit applies to the bytes actually written, so a compressed part is measured after
  // compression. This check and the conversions below throw before out is written.
  if (bytes.size() > size_limit) {
    throw std::runtime_error("Failed KelVo parts composer: Raw payload exceeds the size limit");
  }
  header h;
  h.part_type = static_cast<header::type>(to_wire(part_type));
  h.payload_format = to_wire(payload_format);
  h.payload_compression = to_wire(payload_compression);
  h.length = static_cast<uint32_t>(bytes.size());

  // Header and payload are appended after one reservation, so out grows at most once here.
  out.reserve(out.size() + header::size + bytes.size());
  h.compose(out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

unsigned kelvo_part_ctx::impl::check(const std::vector<uint8_t>& in, unsigned pos, unsigned size_limit,
                                     header& h) {
  // Sizes are computed in 64 bits: a length near 4 GiB must not wrap the sum.
  const uint64_t start = pos;
  // A part header that is not fully there, including a pos past the end, reports incomplete rather
  // than failing.
  if (start > in.size() || in.size() - start < header::size) return pos;

  h.parse(in, pos);
  // Refused as soon as the part header is in, before the payload arrives.
  if (h.length > size_limit) {
    throw std::runtime_error("Failed KelVo parts parser: Raw payload exceeds the size limit");
  }
  // For example, pos 10 and length 100 give end 118, so the input needs at least 118 bytes.
  const uint64_t end = start + header::size + h.length;
  if (end > in.size()) return pos;
  // Positions are 32-bit in the interface; a part ending beyond that cannot
  // be addressed by the caller.
  if (end > 0xFFFFFFFFu) {
    throw std::runtime_error("Failed KelVo parts parser: Part ends beyond the addressable input");
  }
  // The meaning of the bytes is checked only once the whole part is present, so an incomplete part
  // with a bad type byte returns pos and throws on a later call. The results are discarded; only
  // the throws matter. The reserved byte is not checked.
  from_wire_type(static_cast<uint8_t>(h.part_type));
  from_wire_format(static_cast<uint8_t>(h.payload_format));
  from_wire_compression(static_cast<uint8_t>(h.payload_compression));
  return static_cast<unsigned>(end);
}

unsigned kelvo_part_ctx::impl::parse_impl(const std::vector<uint8_t>& in, unsigned pos) {
  header h;
  // check runs first, so nothing in this part changes unless the whole part is present and its
  // header is valid.
  const unsigned end = check(in, pos, size_limit, h);
  if (end == pos) return pos;

  part_type = from_wire_type(static_cast<uint8_t>(h.part_type));
  payload_format = from_wire_format(static_cast<uint8_t>(h.payload_format));
  payload_compression = from_wire_compression(static_cast<uint8_t>(h.payload_compression));

  // Pointing into in is valid here because check confirmed that end lies within in.
  const uint8_t* first = in.data() + pos + header::size;
  if (payload_compression == compression::none) {
    // assign keeps the capacity the payload had: a reused part allocates
    // only when a larger payload arrives.
    payload.assign(first, first + h.length);
  } else {
    // Inflates with the same chunk rule and limit argument that composing uses.
    payload = zlib_transform(first, h.length, false, 0, std::min(size_limit, max_chunk), size_limit);
  }
  return end;
}

// ---- kelvo_part_ctx ----

kelvo_part_ctx::kelvo_part_ctx() : impl_(new impl) {}

// A deep copy: each handle owns its own impl, and the destructor deletes it.
kelvo_part_ctx::kelvo_part_ctx(const kelvo_part_ctx& other) : impl_(new impl(*other.impl_)) {}

// The source keeps its settings and an empty payload: still a valid part.
kelvo_part_ctx::kelvo_part_ctx(kelvo_part_ctx&& other) : impl_(new impl) { *this = std::move(other); }

kelvo_part_ctx& kelvo_part_ctx::operator=(const kelvo_part_ctx& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}

// impl_ pointers are never swapped; the settings are copied and only the payload moves. The clear
// leaves the source empty, whatever the move left behind.
kelvo_part_ctx& kelvo_part_ctx::operator=(kelvo_part_ctx&& other) {
  if (this != &other) {
    impl_->part_type = other.impl_->part_type;
    impl_->payload_format = other.impl_->payload_format;
    impl_->payload_compression = other.impl_->payload_compression;
    impl_->size_limit = other.impl_->size_limit;
    impl_->payload = std::move(other.impl_->payload);
    other.impl_->payload.clear();
  }
  return *this;
}

kelvo_part_ctx::~kelvo_part_ctx() { delete impl_; }

// Defaults of the shorter forms: raw format, no compression, no size limit. Every form ends in the
// four-argument rvalue constructor.
kelvo_part_ctx::kelvo_part_ctx(const std::vector<uint8_t>& payload)
    : kelvo_part_ctx(payload, format::raw, compression::none, no_size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(const std::vector<uint8_t>& payload, format f)
    : kelvo_part_ctx(payload, f, compression::none, no_size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(const std::vector<uint8_t>& payload, compression c)
    : kelvo_part_ctx(payload, format::raw, c, no_size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(const std::vector<uint8_t>& payload, unsigned size_limit)
    : kelvo_part_ctx(payload, format::raw, compression::none, size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(const std::vector<uint8_t>& payload, format f, compression c)
    : kelvo_part_ctx(payload, f, c, no_size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(const std::vector<uint8_t>& payload, format f, unsigned size_limit)
    : kelvo_part_ctx(payload, f, compression::none, size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(const std::vector<uint8_t>& payload, compression c, unsigned size_limit)
    : kelvo_part_ctx(payload, format::raw, c, size_limit) {}
// The const-reference forms copy the payload once here and then move that copy.
kelvo_part_ctx::kelvo_part_ctx(const std::vector<uint8_t>& payload, format f, compression c, unsigned size_limit)
    : kelvo_part_ctx(std::vector<uint8_t>(payload), f, c, size_limit) {}

kelvo_part_ctx::kelvo_part_ctx(std::vector<uint8_t>&& payload)
    : kelvo_part_ctx(std::move(payload), format::raw, compression::none, no_size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(std::vector<uint8_t>&& payload, format f)
    : kelvo_part_ctx(std::move(payload), f, compression::none, no_size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(std::vector<uint8_t>&& payload, compression c)
    : kelvo_part_ctx(std::move(payload), format::raw, c, no_size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(std::vector<uint8_t>&& payload, unsigned size_limit)
    : kelvo_part_ctx(std::move(payload), format::raw, compression::none, size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(std::vector<uint8_t>&& payload, format f, compression c)
    : kelvo_part_ctx(std::move(payload), f, c, no_size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(std::vector<uint8_t>&& payload, format f, unsigned size_limit)
    : kelvo_part_ctx(std::move(payload), f, compression::none, size_limit) {}
kelvo_part_ctx::kelvo_part_ctx(std::vector<uint8_t>&& payload, compression c, unsigned size_limit)
    : kelvo_part_ctx(std::move(payload), format::raw, c, size_limit) {}
// Part type is left at the impl default, body, until kelvo_part::init replaces it.
kelvo_part_ctx::kelvo_part_ctx(std::vector<uint8_t>&& payload, format f, compression c, unsigned size_limit)
    : impl_(new impl) {
  impl_->payload_format = f;
  impl_->payload_compression = c;
  impl_->size_limit = size_limit;
  impl_->payload = std::move(payload);
}

kelvo_part_payload::format kelvo_part_ctx::get_format() const { return impl_->payload_format; }
void kelvo_part_ctx::set_format(format f) { impl_->payload_format = f; }
kelvo_part_payload::compression kelvo_part_ctx::get_compression() const { return impl_->payload_compression; }
void kelvo_part_ctx::set_compression(compression c) { impl_->payload_compression = c; }
unsigned kelvo_part_ctx::get_size_limit() const { return impl_->size_limit; }
void kelvo_part_ctx::set_size_limit(unsigned size_limit) { impl_->size_limit = size_limit; }

const std::vector<uint8_t>& kelvo_part_ctx::get_payload() const& { return impl_->payload; }
// Moves the payload out of an expiring part. The const&& form returns a copy, because a const
// payload cannot be moved from.
std::vector<uint8_t>&& kelvo_part_ctx::get_payload() && { return std::move(impl_->payload); }
std::vector<uint8_t> kelvo_part_ctx::get_payload() const&& { return impl_->payload; }
void kelvo_part_ctx::set_payload(std::vector<uint8_t>&& payload) { impl_->payload = std::move(payload); }
void kelvo_part_ctx::set_payload(const std::vector<uint8_t>& payload) { impl_->payload = payload; }

// Compression is compared as the requested value. A part composed with zlib_best reads back as
// zlib_default, so it compares unequal to its parsed copy.
bool kelvo_part_ctx::operator==(const kelvo_part_ctx& other) const {
  return impl_->payload_format == other.impl_->payload_format &&
         impl_->payload_compression == other.impl_->payload_compression && impl_->payload == other.impl_->payload;
}

kelvo_part_type kelvo_part_ctx::get_part_type() const { return impl_->part_type; }
void kelvo_part_ctx::set_part_type(kelvo_part_type type) { impl_->part_type = type; }

// ---- kelvo_part<T> ----

template <kelvo_part_type T> kelvo_part<T>::kelvo_part() { init(); }
// Copy and move do not call init; they take the source's type, which is T as well.
template <kelvo_part_type T> kelvo_part<T>::kelvo_part(const kelvo_part& other) : kelvo_part_ctx(other), kelvo_serializer() {}
template <kelvo_part_type T> kelvo_part<T>::kelvo_part(kelvo_part&& other) : kelvo_part_ctx(std::move(other)), kelvo_serializer() {}
template <kelvo_part_type T> kelvo_part<T>& kelvo_part<T>::operator=(const kelvo_part& other) {
  kelvo_part_ctx::operator=(other);
  return *this;
}
template <kelvo_part_type T> kelvo_part<T>& kelvo_part<T>::operator=(kelvo_part&& other) {
  kelvo_part_ctx::operator=(std::move(other));
  return *this;
}
template <kelvo_part_type T> kelvo_part<T>::~kelvo_part() = default;
// Called by the default and forwarding constructors and after every parse.
template <kelvo_part_type T> void kelvo_part<T>::init() { set_part_type(T); }

template <kelvo_part_type T> bool kelvo_part<T>::operator==(const kelvo_part& other) const {
  // Both sides hold T after every constructor, assignment and parse, so in effect only the
  // kelvo_part_ctx comparison decides.
  return get_part_type() == other.get_part_type() && kelvo_part_ctx::operator==(other);
}

template <kelvo_part_type T> void kelvo_part<T>::compose_impl(std::vector<uint8_t>& out) const {
  impl_->compose_impl(out);
}

template <kelvo_part_type T> unsigned kelvo_part<T>::parse_impl(const std::vector<uint8_t>& in, unsigned pos) {
  // The type byte only has to be valid; this part's type stays T, also when
  // the parse fails half-way.
  struct restore_type {
    // The destructor runs on both a normal return and an exception, putting back T over whatever
    // type byte impl::parse_impl stored.
    kelvo_part& part;
    ~restore_type() { part.init(); }
  } restore{*this};
  return impl_->parse(in, pos);
}

// These explicit instantiations match the extern declarations in kelvo.h; the member definitions
// exist only in this file.
template class kelvo_part<kelvo_part_type::header>;
template class kelvo_part<kelvo_part_type::body>;

// ---- kelvo_any_part ----

kelvo_any_part::kelvo_any_part() = default;
// Default construction leaves the impl's initial type, body.
kelvo_any_part::kelvo_any_part(const kelvo_any_part& other) : kelvo_part_ctx(other), kelvo_serializer() {}
kelvo_any_part::kelvo_any_part(kelvo_any_part&& other) : kelvo_part_ctx(std::move(other)), kelvo_serializer() {}
kelvo_any_part& kelvo_any_part::operator=(const kelvo_any_part& other) {
  kelvo_part_ctx::operator=(other);
  return *this;
}
kelvo_any_part& kelvo_any_part::operator=(kelvo_any_part&& other) {
  kelvo_part_ctx::operator=(std::move(other));
  return *this;
}
kelvo_any_part::~kelvo_any_part() = default;

kelvo_part_type kelvo_any_part::get_type() const { return get_part_type(); }
void kelvo_any_part::set_type(kelvo_part_type type) { set_part_type(type); }
// Body is also the impl's initial value, so this restores a freshly constructed part's type.
void kelvo_any_part::set_default_type() { set_part_type(kelvo_part_type::body); }

bool kelvo_any_part::operator==(const kelvo_any_part& other) const {
  return get_part_type() == other.get_part_type() && kelvo_part_ctx::operator==(other);
}

void kelvo_any_part::compose_impl(std::vector<uint8_t>& out) const { impl_->compose_impl(out); }
// Unlike kelvo_part<T>, nothing restores the type here, so the type byte that was parsed is kept.
unsigned kelvo_any_part::parse_impl(const std::vector<uint8_t>& in, unsigned pos) { return impl_->parse(in, pos); }

// ---- version ----

kelvo_version::version kelvo_version::get() { return version{4, 0, 0}; }
// version{4, 0, 0} fills patch, minor and major in that order, so the string reads
// major.minor.patch.
std::string kelvo_version::get_string() { return "0.0.4"; }

}  // namespace qorv
