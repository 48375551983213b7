#include "header_json.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qorv {
namespace wrox4 {

namespace {

// Text the JSON library would write unchanged between quotes: printable
// ASCII other than the quote and the backslash.
// One pass without a branch per byte, which the compiler vectorises.
bool plain(std::string_view text) {
  unsigned bad = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned>(b < 0x20) | static_cast<unsigned>(b >= 0x7F) | static_cast<unsigned>(b == '"') |
           static_cast<unsigned>(b == '\\');
  }
  return bad == 0;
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
// made at once and written through a pointer.
void header_writer::write_simple(const member* const* order, size_t room, std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  out.resize(start + room);
  char* const first = reinterpret_cast<char*>(out.data() + start);
  char* p = first;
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
  out.resize(start + static_cast<size_t>(p - first));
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
    while (at > 0 && order[at - 1]->key > m->key) {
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

  // A string without escapes, the opening quote already taken. The closing
  // quote is found first; the bytes before it are then checked in one pass
  // without a branch per byte.
  bool plain_string(std::string_view& out) {
    const void* quote = std::memchr(at_, '"', static_cast<size_t>(end_ - at_));
    if (!quote) return false;
    const char* close = static_cast<const char*>(quote);
    unsigned bad = 0;
    for (const char* c = at_; c != close; ++c) {
      const auto b = static_cast<unsigned char>(*c);
      bad |= static_cast<unsigned>(b < 0x20) | static_cast<unsigned>(b >= 0x7F) | static_cast<unsigned>(b == '\\');
    }
    if (bad) return false;
    out = std::string_view(at_, static_cast<size_t>(close - at_));
    at_ = close + 1;
    return true;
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

bool flat_header::parse(const std::vector<uint8_t>& text) {
  count_ = 0;
  scanner s(text);
  s.skip_space();
  if (!s.take('{')) return false;
  s.skip_space();
  if (!s.take('}')) {
    for (;;) {
      if (count_ == max_members || !s.take('"')) return false;
      // Filled in place (a copy from a local costs stalled stores), and
      // counted once complete.
      member& m = members_[count_];
      m.is_text = false;
      m.fits = false;
      if (!s.plain_string(m.key) || find(m.key)) return false;
      s.skip_space();
      if (!s.take(':')) return false;
      s.skip_space();
      if (s.take('"')) {
        m.is_text = true;
        if (!s.plain_string(m.text)) return false;
      } else if (!s.integer(m.fits, m.number)) {
        return false;
      }
      ++count_;
      s.skip_space();
      if (s.take('}')) break;
      if (!s.take(',')) return false;
      s.skip_space();
    }
  }
  s.skip_space();
  return s.done();
}

const flat_header::member* flat_header::find(std::string_view key) const {
  for (size_t i = 0; i < count_; ++i) {
    if (members_[i].key == key) return &members_[i];
  }
  return nullptr;
}

const std::string_view* flat_header::text(std::string_view key) const {
  const member* m = find(key);
  return m && m->is_text ? &m->text : nullptr;
}

bool flat_header::integer(std::string_view key, int& out) const {
  const member* m = find(key);
  if (!m || m->is_text || !m->fits) return false;
  out = m->number;
  return true;
}

}  // namespace wrox4
}  // namespace qorv
