/*
 * Maps C++ values to and from nlohmann JSON through Packer objects, and parses JSON text under a
 * nesting limit. An Object is an ordered list of Members, each a key plus a Packer that is either
 * borrowed or owned through a shared_ptr. Packing writes each non-null member under its key;
 * unpacking feeds each present key to its member and records it as found, so CheckMandatory can
 * then report the mandatory ones never found. Copy, Equals and Merge work member by member through
 * each Packer's JSON form, and they need both Objects to list the same keys in the same order.
 * ParseJson tries a one-pass reader for flat objects before the full parser, and every full parse
 * goes through a builder that throws TooDeep past the limit.
 */
#include "qorv/jsonpack.h"

#include <cstdint>
#include <cstring>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qorv/strings.h"

#include "qorv/jsonpack_reference.h"

namespace qorv::jsonpack {

// These explicit instantiations compile the templates from jsonpack_reference.h for these types
// here, so other files can use them without the template bodies.
template class Reference<unsigned short>;
template class Reference<unsigned int>;
template class Reference<std::string>;
template class Reference<std::optional<std::string>>;
template void UnpackValue(nlohmann::json const&, unsigned short&);
template void UnpackValue(nlohmann::json const&, unsigned int&);
template void UnpackValue(nlohmann::json const&, std::string&);

namespace {

// Runs one member's operation; errors leave with the member's key added to
// their path.
template <typename Operation>
void WithKey(std::string const& key, Operation&& operation) {
  try {
    operation();
  } catch (Object::Exception& error) {
    // Each enclosing member appends its key as the error passes outward, so the innermost key
    // comes first. A failure in "port" inside "server" reads "In json object [port->server]: ...".
    error.AddKey(key);
    throw error;
  } catch (std::exception const& error) {
    // Any other standard exception becomes an Object::Exception whose path starts with this key,
    // so only the innermost member converts it.
    throw Object::Exception(error.what(), key);
  }
}

}  // namespace

Packer::~Packer() = default;

nlohmann::json Packer::ToJson() const {
  nlohmann::json json;
  // Pack writes into a null document, so a Packer that writes nothing yields null.
  Pack(json);
  return json;
}

Object::Exception::Exception(std::string message) : message_(std::move(message)) { Rebuild(); }

Object::Exception::Exception(std::string message, std::string const& key) : message_(std::move(message)) {
  path_.push_back(key);
  Rebuild();
}

void Object::Exception::AddKey(std::string const& key) {
  path_.push_back(key);
  Rebuild();
}

void Object::Exception::Rebuild() {
  if (path_.empty()) {
    text_ = message_;
    return;
  }
  text_ = "In json object [";
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (i != 0) text_ += "->";
    text_ += path_[i];
  }
  text_ += "]: " + message_;
}

Object::Member::Member(std::string key, Packer* nested, bool mandatory)
    : key(std::move(key)), packer(nested), mandatory(mandatory) {}

// The Member keeps the shared_ptr, so the referenced Packer lives as long as the Member. The
// constructor above only borrows and leaves the nested Packer's lifetime to the caller.
Object::Member::Member(std::string key, std::shared_ptr<Packer> reference, bool mandatory)
    : key(std::move(key)), packer(reference.get()), mandatory(mandatory), owner(std::move(reference)) {}

Object::Object() = default;

Object::Object(std::initializer_list<Member> members) : members_(members) {}

Object::~Object() = default;

void Object::DoPack(nlohmann::json& json) const {
  for (Member const& member : members_) {
    nlohmann::json value;
    WithKey(member.key, [&] { member.packer->Pack(value); });
    // A member that packs to null leaves its key out of the object entirely.
    if (!value.is_null()) json[member.key] = std::move(value);
  }
}

void Object::DoUnpack(nlohmann::json const& json) {
  // A non-object document is ignored without error, leaving every member and its found flag as
  // they were.
  if (!json.is_object()) return;
  for (Member& member : members_) {
    auto const found = json.find(member.key);
    if (found == json.end()) continue;
    // Set before unpacking, so a member whose value fails to unpack still counts as found. Flags
    // from earlier unpacks are never cleared here.
    member.found = true;
    WithKey(member.key, [&] { member.packer->Unpack(*found); });
  }
}

void Object::CheckMandatory() const {
  std::string missing;
  for (Member const& member : members_) {
    if (!member.mandatory || member.found) continue;
    if (!missing.empty()) missing += ", ";
    missing += member.key;
  }
  // Every missing key is named in one error, e.g. "Missing mandatory key(s) [host, port]".
  if (!missing.empty()) throw std::runtime_error("Missing mandatory key(s) [" + missing + "]");
}

void Object::CheckShape(Object const& other, char const* operation, char const* sizeOperation) const {
  if (other.members_.size() != members_.size()) {
    throw std::logic_error(std::string("Can't ") + sizeOperation + " json object with invalid size [" +
                           std::to_string(other.members_.size()) + "], expected [" +
                           std::to_string(members_.size()) + "]");
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Members are matched by position, so the same keys in another order are refused.
    if (other.members_[i].key != members_[i].key) {
      throw std::logic_error(std::string("Can't ") + operation + " json object with invalid key [" +
                             other.members_[i].key + "], expected [" + members_[i].key + "]");
    }
  }
}

void Object::Copy(Object const& other) {
  CheckShape(other, "copy", "copy");
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Each value travels through its JSON form, so the two Packers only need to agree on JSON
    // shape. If a member throws, the members before it are already copied.
    members_[i].packer->Unpack(other.members_[i].packer->ToJson());
    members_[i].found = other.members_[i].found;
  }
}

bool Object::Equals(Object const& other) const {
  // The size text carries the historical spelling that log readers grep for.
  CheckShape(other, "compare", "copmare");
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Only the packed forms are compared; found flags play no part.
    if (members_[i].packer->ToJson() != other.members_[i].packer->ToJson()) return false;
  }
  return true;
}

// An Object with no members counts as null.
bool Object::IsNull() const {
  for (Member const& member : members_) {
    if (!member.packer->ToJson().is_null()) return false;
  }
  return true;
}

void Object::Merge(Object const& other) {
  CheckShape(other, "merge", "merge");
  for (std::size_t i = 0; i < members_.size(); ++i) {
    nlohmann::json const patch = other.members_[i].packer->ToJson();
    // A null member in other never changes this one. Otherwise the RFC 7386 merge patch applies:
    // objects merge key by key, and a null inside the patch deletes that key. Example:
    // {"a":1,"b":2} patched with {"b":3,"c":null} becomes {"a":1,"b":3}.
    if (patch.is_null()) continue;
    nlohmann::json mine = members_[i].packer->ToJson();
    if (mine.is_null()) {
      members_[i].packer->Unpack(patch);
    } else {
      mine.merge_patch(patch);
      members_[i].packer->Unpack(mine);
    }
    members_[i].found = members_[i].found || other.members_[i].found;
  }
}

namespace {

// nlohmann's own document builder, refusing to open a level past the limit.
// The parser itself keeps its levels on the heap; the limit protects what
// is done with the document afterwards.
class DepthLimitedBuilder {
public:
  // The true argument makes the wrapped builder throw on parse errors instead of returning a
  // discarded value.
  DepthLimitedBuilder(nlohmann::json& result, std::size_t max_depth) : dom_(result, true), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(nlohmann::json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(nlohmann::json::number_float_t value, std::string const& text) {
    return dom_.number_float(value, text);
  }
  bool string(nlohmann::json::string_t& value) { return dom_.string(value); }
  bool binary(nlohmann::json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    // depth_ counts the open containers. With max_depth 1, "{}" passes and "[[]]" throws on its
    // second opening; with 0, only a bare scalar passes.
    Enter();
    return dom_.start_object(size);
  }
  bool key(nlohmann::json::string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    Enter();
    return dom_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Thrown as the kind it is: the document builder's own throw would cut it
  // down to the base class.
  [[noreturn]] bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error) {
    if (auto const* parse = dynamic_cast<nlohmann::json::parse_error const*>(&error)) throw *parse;
    if (auto const* range = dynamic_cast<nlohmann::json::out_of_range const*>(&error)) throw *range;
    throw error;
  }

private:
  void Enter() {
    if (++depth_ > max_depth_) {
      throw TooDeep(max_depth_);
    }
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  std::size_t const max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace

TooDeep::TooDeep(std::size_t max_depth)
    : std::runtime_error("JSON nests deeper than " + std::to_string(max_depth) + " levels") {}

nlohmann::json ReadJson(std::istream& in, std::size_t max_depth) {
  nlohmann::json result;
  DepthLimitedBuilder builder(result, max_depth);
  // Not strict: parsing ends after the first complete value instead of requiring the input to end
  // there.
  nlohmann::json::sax_parse(in, &builder, nlohmann::json::input_format_t::json, false);
  return result;
}

namespace {

// The requests of the controller's API are flat objects of plain keys,
// numbers, booleans and strings of hex or names; the parser reads such a
// text a character at a time, twice copied, which for a notification's hex
// value is most of the daemon's work on the request. This reads exactly that
// shape in one pass, and leaves everything else (escapes, non-ASCII text,
// fractions, nesting, anything malformed) to the parser, whose document it
// builds the same way.
class FlatObject {
public:
  explicit FlatObject(std::string const& text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<nlohmann::json> Read() {
    // A nullopt means only that the text is outside the plain shape. ParseJson then hands the same
    // text to the full parser, which either accepts it or reports the error.
    nlohmann::json result = nlohmann::json::object();
    Blanks();
    if (!Take('{')) return std::nullopt;
    Blanks();
    if (!Take('}')) {
      for (;;) {
        std::optional<std::string> key = String();
        if (!key) return std::nullopt;
        Blanks();
        if (!Take(':')) return std::nullopt;
        Blanks();
        std::optional<nlohmann::json> value = Value();
        if (!value) return std::nullopt;
        // The parser's document keeps the last of repeated keys too.
        result[*key] = std::move(*value);
        Blanks();
        if (Take('}')) break;
        if (!Take(',')) return std::nullopt;
        Blanks();
      }
    }
    Blanks();
    // Text after the closing brace declines the fast path.
    if (at_ != end_) return std::nullopt;
    return result;
  }

private:
  bool Take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  void Blanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    char const* const start = at_;
    // The string must end at a quote exactly where PlainJsonEnd stops; any other stop declines the
    // text.
    at_ = PlainJsonEnd(at_, end_);
    if (at_ == end_ || *at_ != '"') return std::nullopt;
    std::string value(start, at_);
    ++at_;
    return value;
  }
  std::optional<nlohmann::json> Value() {
    if (at_ == end_) return std::nullopt;
    switch (*at_) {
      case '"': {
        std::optional<std::string> text = String();
        if (!text) return std::nullopt;
        return nlohmann::json(std::move(*text));
      }
      case 't':
        return Word("true", nlohmann::json(true));
      case 'f':
        return Word("false", nlohmann::json(false));
      case 'n':
        return Word("null", nlohmann::json(nullptr));
      default:
        // Anything not starting with a quote, t, f or n is tried as an integer, so arrays and
        // nested objects fail there and go to the parser.
        return Integer();
    }
  }
  std::optional<nlohmann::json> Word(char const* word, nlohmann::json value) {
    std::size_t const n = std::strlen(word);
    // Only the exact word is taken. "tru" fails here, and "trueish" fails later because no comma
    // or brace follows the word.
    if (static_cast<std::size_t>(end_ - at_) < n || std::memcmp(at_, word, n) != 0) return std::nullopt;
    at_ += n;
    return value;
  }
  // Up to 18 digits, which no 64-bit number overflows; others go to the
  // parser, with fractions, exponents and leading zeros.
  std::optional<nlohmann::json> Integer() {
    bool const negative = Take('-');
    char const* const start = at_;
    std::uint64_t value = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') value = value * 10 + static_cast<std::uint64_t>(*at_++ - '0');
    std::size_t const digits = static_cast<std::size_t>(at_ - start);
    // "0" is accepted, but "01", a lone "-" and any run of 19 or more digits are declined.
    // Eighteen nines is below 2^63, so the negation below also fits in int64.
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return std::nullopt;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return std::nullopt;
    if (negative) return nlohmann::json(-static_cast<std::int64_t>(value));
    // Non-negative values become unsigned numbers and negative ones signed, matching the types the
    // parser assigns.
    return nlohmann::json(value);
  }

  char const* at_;
  char const* const end_;
};

}  // namespace

nlohmann::json ParseJson(std::string const& text, std::size_t max_depth) {
  // The one-pass reader only produces objects one level deep, so it runs only when that depth is
  // allowed.
  if (max_depth >= 1) {
    if (std::optional<nlohmann::json> flat = FlatObject(text).Read()) return std::move(*flat);
  }
  nlohmann::json result;
  DepthLimitedBuilder builder(result, max_depth);
  // Strict: any text after the value is an error.
  nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  return result;
}

std::size_t Depth(nlohmann::json const& json) {
  // Each entry: a container and the level it sits at.
  std::vector<std::pair<nlohmann::json const*, std::size_t>> pending{{&json, 1}};
  // A scalar document has depth 0, "{}" has 1 and {"a":[1]} has 2. The explicit stack keeps deep
  // documents off the call stack.
  std::size_t deepest = 0;
  while (!pending.empty()) {
    auto const [value, level] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (level > deepest) deepest = level;
    for (auto const& child : *value) {
      if (child.is_structured()) pending.emplace_back(&child, level + 1);
    }
  }
  return deepest;
}

}  // namespace qorv::jsonpack
