/*
 * Mostly thin wrappers that pass the library's string, split and hex helpers through to the `qorv`
 * foundation, plus the library's version and a millisecond timestamp. Hex decoding adds its own
 * size check and separator handling, and it rewrites the foundation's error prefix to this
 * library's one. The hex templates are defined here and instantiated at the end, for byte vectors
 * only.
 */
#include "tavric/misc.h"

#include <stdexcept>

#include "qorv/hex.h"
#include "qorv/strings.h"
#include "tavric/version.h"

namespace qorv::tavric {

version version::get() { return version{1, 0, 0}; }

std::string version::get_string() { return "0.0.1"; }

namespace misc {

std::string to_lower(std::string text) { return qorv::ToLower(std::move(text)); }
std::string to_upper(std::string text) { return qorv::ToUpper(std::move(text)); }

std::string& trim(std::string& text, std::string const& chars) {
  qorv::Trim(text, chars);
  return text;
}

std::string trim(std::string const& text, std::string const& chars) { return qorv::Trim(text, chars); }

std::vector<std::string> chunk(std::string const& text, unsigned n) { return qorv::Chunk(text, n); }

std::vector<std::string> split(std::string const& text, std::string const& separator) {
  return qorv::Split(text, separator);
}

// Whole milliseconds since the clock's epoch, with the nanosecond count truncated by the division.
std::int64_t get_timestamp(std::chrono::system_clock::time_point const& time) {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() /
                                   1000000);
}

template <class Bytes>
std::string to_hex_string(Bytes const& bytes, std::string const& separator, bool uppercase) {
  return qorv::ToHexString(bytes.data(), bytes.size(), separator, uppercase);
}

namespace {

// The foundation's decoder names its faults "FromHexString: ..."; this
// library's callers see its own prefix.
std::vector<std::uint8_t> Decode(std::string const& text) {
  try {
    return qorv::FromHexString(text);
  } catch (std::runtime_error const& e) {
    std::string const what = e.what();
    std::string const prefix = "FromHexString: ";
    // Errors without the foundation's prefix are rethrown unchanged.
    if (what.compare(0, prefix.size(), prefix) != 0) throw;
    throw std::runtime_error("from_hex_string: " + what.substr(prefix.size()));
  }
}

}  // namespace

template <class Bytes>
Bytes from_hex_string(std::string const& text, std::string const& separator) {
  // Each byte takes two digits plus a separator, and the text has one separator fewer than bytes,
  // so adding one separator makes the total a multiple: "aa:bb:cc" gives unit 3, total 9, count 3,
  // while "aa:b" gives total 5 and throws.
  std::size_t const unit = separator.size() + 2;
  std::size_t const total = separator.size() + text.size();
  std::size_t const count = total / unit;
  if (count * unit != total) throw std::runtime_error("from_hex_string: Invalid input size");
  // Without a separator the whole text goes to the foundation's decoder in one piece.
  if (separator.empty()) {
    std::vector<std::uint8_t> const bytes = Decode(text);
    return Bytes(bytes.begin(), bytes.end());
  }
  // Groups of one digit can make the split longer than the byte count: only
  // the first `count` groups are read.
  std::vector<std::string> const groups = split(text, separator);
  Bytes result(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    // A split shorter than the count holds a longer group before its end.
    if (i >= groups.size()) throw std::runtime_error("from_hex_string: Type is too short");
    std::string const& group = groups[i];
    if (group.size() > 2) throw std::runtime_error("from_hex_string: Type is too short");
    if (group.empty()) throw std::runtime_error("from_hex_string: Got non-hexadecimal value");
    // A one-digit group is padded, "a" to "0a"; "a:bcd" passes the size check with count 2 but its
    // second group has three digits and throws.
    result[i] = Decode(group.size() == 1 ? "0" + group : group)[0];
  }
  return result;
}

// The templates live in this file, so only these instantiations, for byte vectors, can be linked.
template std::string to_hex_string<std::vector<std::uint8_t>>(std::vector<std::uint8_t> const&, std::string const&,
                                                             bool);
template std::vector<std::uint8_t> from_hex_string<std::vector<std::uint8_t>>(std::string const&,
                                                                             std::string const&);

}  // namespace misc
}  // namespace qorv::tavric
