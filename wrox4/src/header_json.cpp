#include "header_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qorv {
namespace wrox4 {

namespace {

constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The bytes of the word that a plain string cannot hold as they stand (a
// quote, a backslash, a control or a non-ASCII byte), as the high bit of
// each. The lowest flagged byte is always a true one; a borrow may flag
// bytes above it.
uint64_t special_bytes(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t highs = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  const uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  return below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) |
         has_zero(word ^ (ones * 0x7F)) | (word & highs);
}

// Up to eight bytes as a little-endian word; missing bytes read as 'a',
// which is not special.
uint64_t load_word(const char* p, size_t available) {
  uint64_t word = 0x6161616161616161ull;
  if (available >= 8) {
    std::memcpy(&word, p, 8);
  } else {
    // Byte by byte: a copy of a length known only now would be a call.
    unsigned char bytes[8];
    std::memcpy(bytes, &word, 8);
    for (size_t i = 0; i < available; ++i) bytes[i] = static_cast<unsigned char>(p[i]);
    std::memcpy(&word, bytes, 8);
  }
  if (!little_endian) word = __builtin_bswap64(word);
  return word;
}

// The offset of the first special byte, or 8 when there is none.
size_t first_special(uint64_t word) {
  const uint64_t bytes = special_bytes(word);
  return bytes ? static_cast<size_t>(__builtin_ctzll(bytes)) / 8 : 8;
}

// Text the JSON library would write unchanged between quotes: printable
// ASCII other than the quote and the backslash. Eight bytes at a time.
bool plain(std::string_view text) {
  const char* p = text.data();
  for (size_t left = text.size(); left != 0;) {
    const size_t n = left < 8 ? left : 8;
    if (special_bytes(load_word(p, n))) return false;
    p += n;
    left -= n;
  }
  return true;
}

// The keys of one header differ in their first character but for a few
// ("error", "errorCode"): that one is compared without a call.
bool key_after(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) > static_cast<unsigned char>(b[0]);
  return a > b;
}

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

template <class N> void append_number(std::vector<uint8_t>& out, N number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.insert(out.end(), digits, end);
}

}  // namespace

header_writer::member& header_writer::next(std::string_view key, kind what) {
  // Headers have at most six members; more is a fault of this library.
  if (count_ == max_members) throw std::logic_error("wrox4 header with too many members");
  member& m = members_[count_++];
  m = member{key, what, {}, 0, 0, nullptr, nullptr};
  return m;
}

// Plain texts and integers only: the room counted for them (quotes, colon,
// comma and up to 21 characters of a number beside each key and text) is
// known at once. A header of the common size is written on the stack and
// appended in one copy; a larger one in place.
void header_writer::write_simple(const member* const* order, size_t room, std::vector<uint8_t>& out) const {
  char local[512];
  if (room <= sizeof local) {
    const char* const end = write_members(order, local);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(local), reinterpret_cast<const uint8_t*>(end));
    return;
  }
  const size_t start = out.size();
  out.resize(start + room);
  char* const first = reinterpret_cast<char*>(out.data() + start);
  out.resize(start + static_cast<size_t>(write_members(order, first) - first));
}

char* header_writer::write_members(const member* const* order, char* p) const {
  const auto put = [&p](std::string_view text) {
    // An empty view may have no data pointer, which memcpy must not get.
    if (text.empty()) return;
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  *p++ = '{';
  for (size_t i = 0; i < count_; ++i) {
    const member& m = *order[i];
    if (i != 0) *p++ = ',';
    *p++ = '"';
    put(m.key);
    *p++ = '"';
    *p++ = ':';
    if (m.what == kind::text) {
      *p++ = '"';
      put(m.text);
      *p++ = '"';
    } else if (m.what == kind::integer) {
      p = std::to_chars(p, p + 24, m.integer).ptr;
    } else {
      p = std::to_chars(p, p + 24, m.unsigned_integer).ptr;
    }
  }
  *p++ = '}';
  return p;
}

void header_writer::write(std::vector<uint8_t>& out) const {
  // A handful of members: insertion sort, and room for the plain text of
  // all of them at once.
  const member* order[max_members];
  size_t room = 2;
  bool simple = true;
  for (size_t i = 0; i < count_; ++i) {
    const member* m = &members_[i];
    room += m->key.size() + m->text.size() + 26;
    if (m->what == kind::json || m->what == kind::object || (m->what == kind::text && !plain(m->text))) {
      simple = false;
    }
    size_t at = i;
    while (at > 0 && key_after(order[at - 1]->key, m->key)) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = m;
  }
  if (simple) {
    write_simple(order, room, out);
    return;
  }
  out.reserve(out.size() + room);

  out.push_back('{');
  for (size_t i = 0; i < count_; ++i) {
    const member& m = *order[i];
    if (i != 0) out.push_back(',');
    out.push_back('"');
    append(out, m.key);
    out.push_back('"');
    out.push_back(':');
    switch (m.what) {
      case kind::text:
        if (plain(m.text)) {
          out.push_back('"');
          append(out, m.text);
          out.push_back('"');
        } else {
          append(out, nlohmann::json(std::string(m.text)).dump());
        }
        break;
      case kind::integer: append_number(out, m.integer); break;
      case kind::unsigned_integer: append_number(out, m.unsigned_integer); break;
      case kind::json: append(out, m.json->dump()); break;
      case kind::object: append(out, nlohmann::json(*m.object).dump()); break;
    }
  }
  out.push_back('}');
}

namespace {

class scanner {
 public:
  explicit scanner(const std::vector<uint8_t>& text)
      : at_(reinterpret_cast<const char*>(text.data())), end_(at_ + text.size()) {}

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) const { return at_ != end_ && *at_ == c; }
  bool done() const { return at_ == end_; }

  // A string without escapes, the opening quote already taken: read eight
  // bytes at a time up to the first special byte, which must be the
  // closing quote.
  bool plain_string(std::string_view& out) {
    const char* const first = at_;
    for (const char* p = at_; p < end_; p += 8) {
      const size_t available = static_cast<size_t>(end_ - p);
      const size_t at = first_special(load_word(p, available));
      if (at == 8) continue;
      if (at >= available || p[at] != '"') return false;
      out = std::string_view(first, static_cast<size_t>(p + at - first));
      at_ = p + at + 1;
      return true;
    }
    return false;
  }

  // A JSON integer (no fraction, no exponent). fits tells whether it is
  // within 32 bits; number holds it then.
  bool integer(bool& fits, int& number) {
    const char* first = at_;
    if (at_ != end_ && *at_ == '-') ++at_;
    const char* digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const size_t count = static_cast<size_t>(at_ - digits);
    if (count == 0 || (count > 1 && *digits == '0')) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    fits = false;
    if (count <= 10) {
      int64_t value = 0;
      std::from_chars(first, at_, value);
      if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
        fits = true;
        number = static_cast<int>(value);
      }
    }
    return true;
  }

 private:
  const char* at_;
  const char* end_;
};

}  // namespace

namespace {

// The slot of a key the engine reads, or count. Keys are told apart by their
// length first, then by a compare of a length known at compile time.
header_key known_key(std::string_view key) {
  const char* k = key.data();
  switch (key.size()) {
    case 2:
      if (k[0] == 'i' && k[1] == 'd') return header_key::id;
      break;
    case 4:
      if (std::memcmp(k, "type", 4) == 0) return header_key::type;
      if (std::memcmp(k, "name", 4) == 0) return header_key::name;
      break;
    case 5:
      if (std::memcmp(k, "error", 5) == 0) return header_key::error;
      break;
    case 6:
      if (std::memcmp(k, "action", 6) == 0) return header_key::action;
      break;
    case 8:
      if (std::memcmp(k, "exitCode", 8) == 0) return header_key::exit_code;
      break;
    case 9:
      if (std::memcmp(k, "errorCode", 9) == 0) return header_key::error_code;
      break;
  }
  return header_key::count;
}

}  // namespace

bool flat_header::parse(const std::vector<uint8_t>& text) {
  present_ = 0;
  size_t count = 0;
  size_t other_count = 0;
  member other;
  scanner s(text);
  s.skip_space();
  if (!s.take('{')) return false;
  s.skip_space();
  if (!s.take('}')) {
    for (;;) {
      if (count == max_members || !s.take('"')) return false;
      std::string_view key;
      if (!s.plain_string(key)) return false;
      const header_key slot = known_key(key);
      member* m = &other;
      if (slot != header_key::count) {
        const unsigned bit = 1u << static_cast<unsigned>(slot);
        if (present_ & bit) return false;
        present_ |= bit;
        m = &known_[static_cast<size_t>(slot)];
      } else {
        for (size_t i = 0; i < other_count; ++i) {
          if (others_[i] == key) return false;
        }
        others_[other_count++] = key;
      }
      // Filled in place (a copy from a local costs stalled stores).
      m->is_text = false;
      m->fits = false;
      s.skip_space();
      if (!s.take(':')) return false;
      s.skip_space();
      if (s.take('"')) {
        m->is_text = true;
        if (!s.plain_string(m->text)) return false;
      } else if (!s.integer(m->fits, m->number)) {
        return false;
      }
      ++count;
      s.skip_space();
      if (s.take('}')) break;
      if (!s.take(',')) return false;
      s.skip_space();
    }
  }
  s.skip_space();
  return s.done();
}

}  // namespace wrox4
}  // namespace qorv
