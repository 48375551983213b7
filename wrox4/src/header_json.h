// The JSON text of message headers on the common path: written straight
// into the outgoing bytes, and read without building a JSON value. Whatever
// is not of the plain form both sides handle here goes through the JSON
// library, so texts, escapes and error reports stay the library's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorv {
namespace wrox4 {

// The members of one header, written in ascending order of their keys as
// the JSON library's compact dump writes an object. The values are
// referenced, not copied: they must live until write().
class header_writer {
 public:
  static constexpr size_t max_members = 8;

  // Keys are literals: inline, their lengths are known where they are added.
  void add_text(const char* key, std::string_view text) { next(key, kind::text).text = text; }
  void add_int(const char* key, int64_t number) { next(key, kind::integer).integer = number; }
  void add_uint(const char* key, uint64_t number) { next(key, kind::unsigned_integer).unsigned_integer = number; }
  void add_json(const char* key, const nlohmann::json& value) { next(key, kind::json).json = &value; }
  void add_object(const char* key, const std::map<std::string, nlohmann::json>& object) {
    next(key, kind::object).object = &object;
  }
  // A fresh id, held by the writer itself.
  std::string& own_id() { return own_id_; }

  // Appends the compact text. Throws the JSON library's exception for text
  // that is not valid UTF-8.
  void write(std::vector<uint8_t>& out) const;

 private:
  enum class kind { text, integer, unsigned_integer, json, object };
  struct member {
    std::string_view key;
    kind what;
    std::string_view text;
    int64_t integer;
    uint64_t unsigned_integer;
    const nlohmann::json* json;
    const std::map<std::string, nlohmann::json>* object;
  };
  member& next(std::string_view key, kind what);
  void write_simple(const member* const* order, size_t room, std::vector<uint8_t>& out) const;
  // Returns the end of what it wrote.
  char* write_members(const member* const* order, char* p) const;

  member members_[max_members];
  size_t count_ = 0;
  std::string own_id_;
};

// The header members the engine reads. Every other key of a plain header
// is only checked for its form and for repeats.
enum class header_key : uint8_t { type, id, action, error, error_code, name, exit_code, count };

// A key as both readers name it: its text for the JSON library, its slot
// for the plain reader.
struct key_name {
  const char* text;
  header_key slot;
};

// The members of a header of plain form: an object whose keys and string
// values are printable ASCII without escapes and whose numbers are
// integers, with no member twice. Views point into the parsed bytes.
class flat_header {
 public:
  static constexpr size_t max_members = 8;

  // False when the text is not of that form (it may still be valid JSON).
  bool parse(const std::vector<uint8_t>& text);

  // Null when the member is absent or not a string.
  const std::string_view* text(header_key key) const {
    const member& m = known_[static_cast<size_t>(key)];
    return (present_ >> static_cast<unsigned>(key)) & 1u && m.is_text ? &m.text : nullptr;
  }
  // False when the member is absent, not an integer, or outside 32 bits.
  bool integer(header_key key, int& out) const {
    const member& m = known_[static_cast<size_t>(key)];
    if (!((present_ >> static_cast<unsigned>(key)) & 1u) || m.is_text || !m.fits) return false;
    out = m.number;
    return true;
  }

 private:
  struct member {
    bool is_text;
    std::string_view text;
    bool fits;  // an integer within 32 bits
    int number;
  };

  member known_[static_cast<size_t>(header_key::count)];
  unsigned present_ = 0;
  // Keys of members the engine does not read, kept to find repeats.
  std::string_view others_[max_members];
};
}  // namespace wrox4
}  // namespace qorv
