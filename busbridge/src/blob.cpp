/*
 * Converts between the library's attr values and libubox blobmsg messages. A buf owns one native
 * blob buffer and a table of writers keyed by the exact C++ type an attr holds; add() picks the
 * writer by that type, and the array and table writers recurse back into add() between
 * blobmsg_open_nested and blob_nest_end. The reading side walks a message's members, turns each
 * into an attr by its blobmsg type, and recurses into nested tables and arrays, refusing levels
 * past max_depth. Integers and the bit pattern of doubles go on the wire big-endian through put_be
 * and get_be.
 */
#include "busbridge/blob.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <vector>

namespace qorv {
namespace busbridge {
namespace blob {
namespace {

// Writes v most significant byte first: put_be<unsigned int>(out, 0x01020304) stores 01 02 03 04
// in out[0..3].
template <class T>
void put_be(unsigned char* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(v >> (8 * (sizeof(T) - 1 - i)));
}

// The inverse of put_be: bytes 01 02 read as unsigned short give 0x0102.
template <class T>
T get_be(const unsigned char* in) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | in[i]);
  return v;
}

}  // namespace

buf::buf() : prefix_("busbridge::blob::buff: ") {
  // The native buffer is zeroed before blob_buf_init, and a failed init is reported as bad_alloc.
  std::memset(&native_, 0, sizeof native_);
  if (blob_buf_init(&native_, 0) != 0) throw std::bad_alloc();
  // Builds a writer for a fixed-size value: encode fills at most 8 bytes of the stack array and
  // returns how many it used, and a nonzero result from blobmsg_add_field becomes a runtime_error
  // carrying failure.
  auto scalar = [this](int type, const char* failure, auto encode) {
    return [this, type, failure, encode](const std::string& name, const attr& value) {
      unsigned char bytes[8];
      const unsigned len = encode(value, bytes);
      if (blobmsg_add_field(&native_, type, name.c_str(), bytes, len) != 0)
        throw std::runtime_error(prefix_ + failure);
    };
  };
  // Writers are keyed by exact type, so add() refuses any type not listed here, such as a signed
  // int or a long.
  writers_[typeid(std::vector<unsigned char>)] = [this](const std::string& name, const attr& value) {
    const auto& bytes = value.get<std::vector<unsigned char>>();
    // blobmsg_add_field takes an unsigned length, so a larger payload is refused before the cast
    // could cut its size.
    if (bytes.size() > UINT_MAX ||
        blobmsg_add_field(&native_, BLOBMSG_TYPE_UNSPEC, name.c_str(), bytes.data(),
                          static_cast<unsigned>(bytes.size())) != 0)
      throw std::runtime_error(prefix_ + "Faild to handle unspec");
  };
  // true opens an array: members are added with empty names through add(), so each may itself be a
  // nested array or table.
  writers_[typeid(std::list<attr>)] = [this](const std::string& name, const attr& value) {
    void* cookie = blobmsg_open_nested(&native_, name.c_str(), true);
    if (!cookie) throw std::runtime_error(prefix_ + "Faild to handle array");
    for (const auto& member : value.get<std::list<attr>>()) add("", member);
    blob_nest_end(&native_, cookie);
  };
  // false opens a table; every entry of the multimap is written, so duplicate names appear once
  // per entry.
  writers_[typeid(std::multimap<std::string, attr>)] = [this](const std::string& name, const attr& value) {
    void* cookie = blobmsg_open_nested(&native_, name.c_str(), false);
    if (!cookie) throw std::runtime_error(prefix_ + "Faild to handle table");
    for (const auto& member : value.get<std::multimap<std::string, attr>>()) add(member.first, member.second);
    blob_nest_end(&native_, cookie);
  };
  writers_[typeid(std::string)] = [this](const std::string& name, const attr& value) {
    // Up to the first NUL, like the C string it becomes.
    const char* text = value.get<std::string>().c_str();
    // The +1 counts the terminating NUL: "ab" is written as 3 bytes.
    const size_t len = std::strlen(text) + 1;
    if (len > UINT_MAX ||
        blobmsg_add_field(&native_, BLOBMSG_TYPE_STRING, name.c_str(), text, static_cast<unsigned>(len)) != 0)
      throw std::runtime_error(prefix_ + "Faild to handle string");
  };
  writers_[typeid(unsigned long long)] =
      scalar(BLOBMSG_TYPE_INT64, "Faild to handle int64", [](const attr& v, unsigned char* out) {
        put_be<unsigned long long>(out, v.get<unsigned long long>());
        return 8u;
      });
  writers_[typeid(unsigned int)] =
      scalar(BLOBMSG_TYPE_INT32, "Faild to handle int32", [](const attr& v, unsigned char* out) {
        put_be<unsigned int>(out, v.get<unsigned int>());
        return 4u;
      });
  writers_[typeid(unsigned short)] =
      scalar(BLOBMSG_TYPE_INT16, "Faild to handle int16", [](const attr& v, unsigned char* out) {
        put_be<unsigned short>(out, v.get<unsigned short>());
        return 2u;
      });
  writers_[typeid(unsigned char)] =
      scalar(BLOBMSG_TYPE_INT8, "Faild to handle int8", [](const attr& v, unsigned char* out) {
        // A single byte needs no byte order.
        out[0] = v.get<unsigned char>();
        return 1u;
      });
  // A bool is written as the byte 1 or 0.
  writers_[typeid(bool)] = scalar(BLOBMSG_TYPE_BOOL, "Faild to handle boolean", [](const attr& v, unsigned char* out) {
    out[0] = v.get<bool>() ? 1 : 0;
    return 1u;
  });
  writers_[typeid(double)] =
      scalar(BLOBMSG_TYPE_DOUBLE, "Faild to handle decimal", [](const attr& v, unsigned char* out) {
        // The double's bits are copied into an integer and written like an INT64; read_attr
        // reverses both steps.
        unsigned long long bits;
        const double d = v.get<double>();
        std::memcpy(&bits, &d, sizeof bits);
        put_be<unsigned long long>(out, bits);
        return 8u;
      });
}

// Delegates so that the writers exist before assign() uses them.
buf::buf(const std::multimap<std::string, attr>& m) : buf() { assign(m); }

buf::~buf() { blob_buf_free(&native_); }

void buf::clear() {
  // Freeing and initialising again leaves an empty buffer with the writers kept.
  blob_buf_free(&native_);
  if (blob_buf_init(&native_, 0) != 0) throw std::bad_alloc();
}

void buf::add(const std::string& name, const attr& value) {
  auto it = writers_.find(std::type_index(value.type()));
  // An attr whose held type has no writer is a logic_error naming that type.
  if (it == writers_.end()) throw std::logic_error(prefix_ + "Unsupported type [" + value.type().name() + "]");
  it->second(name, value);
}

void buf::assign(const std::multimap<std::string, attr>& m) {
  clear();
  // Entries are written in multimap order, sorted by name, duplicates in insertion order.
  for (const auto& entry : m) add(entry.first, entry.second);
}

namespace utils {
namespace {

// Calls fn(member) for each member of a's payload; stops quietly at a member
// that does not fit.
template <class Fn>
void walk(blob_attr* a, const char* where, Fn fn) {
  // A named attribute given directly must hold its own name header.
  if (blob_is_extended(a) && !blobmsg_check_attr(a, false)) throw std::runtime_error(std::string(where) + "Bad attr");
  auto* pos = static_cast<unsigned char*>(blobmsg_data(a));
  // left is signed, so subtracting a member's padded length can't wrap below zero.
  long long left = static_cast<long long>(blobmsg_data_len(a));
  while (left >= 1) {
    // Trailing bytes too short for a header end the walk without error.
    if (left < static_cast<long long>(sizeof(blob_attr))) return;
    auto* member = reinterpret_cast<blob_attr*>(pos);
    const long long padded = static_cast<long long>(blob_pad_len(member));
    // A member claiming more than remains is not read, and one shorter than 4 bytes would leave
    // pos where it is and loop forever, so both end the walk.
    if (padded > left || padded < 4) return;
    // A member that fits but fails blobmsg_check_attr is an error, unlike the quiet stops above.
    if (!blobmsg_check_attr(member, false)) throw std::runtime_error(std::string(where) + "Bad attr");
    fn(member);
    pos += padded;
    left -= padded;
  }
}

}  // namespace

// Maps the C++ types the writers accept to blobmsg types, for building parse policies; any other
// type is a logic_error.
int to_blobmsg_type(const std::type_index& type) {
  static const std::map<std::type_index, int> table = {
      {typeid(std::vector<unsigned char>), BLOBMSG_TYPE_UNSPEC},
      {typeid(std::list<attr>), BLOBMSG_TYPE_ARRAY},
      {typeid(std::multimap<std::string, attr>), BLOBMSG_TYPE_TABLE},
      {typeid(std::string), BLOBMSG_TYPE_STRING},
      {typeid(unsigned long long), BLOBMSG_TYPE_INT64},
      {typeid(unsigned int), BLOBMSG_TYPE_INT32},
      {typeid(unsigned short), BLOBMSG_TYPE_INT16},
      {typeid(unsigned char), BLOBMSG_TYPE_INT8},
      {typeid(bool), BLOBMSG_TYPE_BOOL},
      {typeid(double), BLOBMSG_TYPE_DOUBLE},
  };
  auto it = table.find(type);
  if (it == table.end()) throw std::logic_error("busbridge::blob::utils::to_blobmsg_type: Unknown type");
  return it->second;
}

std::vector<unsigned char> to_unspec(blob_attr* a) {
  const size_t len = blobmsg_data_len(a);
  // A zero-length payload gives an empty vector.
  if (len < 1) return {};
  const auto* data = static_cast<const unsigned char*>(blobmsg_data(a));
  return std::vector<unsigned char>(data, data + len);
}

namespace {

const char* const table_where = "busbridge::blob::utils::to_table: ";
const char* const array_where = "busbridge::blob::utils::to_array: ";

// Declared ahead because read_attr and these two call each other for nested values.
std::multimap<std::string, attr> read_table(blob_attr* a, int depth);
std::list<attr> read_array(blob_attr* a, int depth);

// depth: the nesting level a has when it is a table or an array (the
// message itself is level 1). Reading recurses once per level, so a level
// past the limit is refused before it is read.
attr read_attr(blob_attr* a, bool as_bool, int depth) {
  attr out;
  const auto* data = static_cast<const unsigned char*>(blobmsg_data(a));
  // The result's C++ type follows the wire type, mirroring the writers in buf's constructor.
  switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_UNSPEC:
      out.set(to_unspec(a));
      break;
    case BLOBMSG_TYPE_ARRAY:
      out.set(read_array(a, depth));
      break;
    case BLOBMSG_TYPE_TABLE:
      out.set(read_table(a, depth));
      break;
    case BLOBMSG_TYPE_STRING:
      // A string is read up to its first NUL.
      out.set(std::string(reinterpret_cast<const char*>(data)));
      break;
    case BLOBMSG_TYPE_INT64:
      out.set(get_be<unsigned long long>(data));
      break;
    case BLOBMSG_TYPE_INT32:
      out.set(get_be<unsigned int>(data));
      break;
    case BLOBMSG_TYPE_INT16:
      out.set(get_be<unsigned short>(data));
      break;
    case BLOBMSG_TYPE_INT8:
      // INT8 carries both bytes and booleans on the wire; as_bool, set by the caller, decides
      // which C++ type the attr holds.
      if (as_bool)
        out.set(data[0] != 0);
      else
        out.set(static_cast<unsigned char>(data[0]));
      break;
    case BLOBMSG_TYPE_DOUBLE: {
      const unsigned long long bits = get_be<unsigned long long>(data);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      out.set(d);
      break;
    }
    default:
      // An unknown wire type is a logic_error carrying the type number.
      throw std::logic_error("busbridge::blob::utils::to_attr: Unknown type" + std::to_string(blobmsg_type(a)));
  }
  return out;
}

void check_depth(int depth, const char* where) {
  // The test is strict: a table or array at level max_depth is still read, one level below it is
  // refused before any member is read.
  if (depth > max_depth) throw std::runtime_error(std::string(where) + "Too deep");
}

std::multimap<std::string, attr> read_table(blob_attr* a, int depth) {
  check_depth(depth, table_where);
  std::multimap<std::string, attr> out;
  walk(a, table_where, [&](blob_attr* member) {
    // Members without a name are skipped; inserting at the end keeps members with the same name in
    // message order.
    if (blob_is_extended(member)) out.emplace_hint(out.end(), blobmsg_name(member), read_attr(member, false, depth + 1));
  });
  return out;
}

std::list<attr> read_array(blob_attr* a, int depth) {
  check_depth(depth, array_where);
  std::list<attr> out;
  // Every member is kept, in message order, and names are ignored.
  walk(a, array_where, [&](blob_attr* member) { out.push_back(read_attr(member, false, depth + 1)); });
  return out;
}

}  // namespace

// The top-level attribute counts as level 1.
attr to_attr(blob_attr* a, bool as_bool) { return read_attr(a, as_bool, 1); }

std::multimap<std::string, attr> to_table(blob_attr* a) { return read_table(a, 1); }

std::list<attr> to_array(blob_attr* a) { return read_array(a, 1); }

std::multimap<std::string, attr> to_table(blob_attr* msg, const std::multimap<std::string, std::type_index>& policy) {
  const std::string prefix2 = "busbridge::blob::utils::to_table: ";
  // blobmsg_parse takes the count as an int.
  if (policy.size() > static_cast<size_t>(INT_MAX)) throw std::runtime_error(prefix2 + "Too big policy");
  std::vector<blobmsg_policy> policies;
  policies.reserve(policy.size());
  // The policy multimap is sorted by name, so policies, slots and the read loop below all follow
  // the same order and slot i belongs to the i-th entry.
  for (const auto& entry : policy)
    policies.push_back(blobmsg_policy{entry.first.c_str(), static_cast<enum blobmsg_type>(to_blobmsg_type(entry.second))});
  // blobmsg_parse fills a slot for each member it matches; slots still null after parsing are left
  // out of the result.
  std::vector<blob_attr*> slots(policy.size(), nullptr);
  if (blobmsg_parse(policies.data(), static_cast<int>(policies.size()), slots.data(), blob_data(msg),
                    static_cast<unsigned>(blob_len(msg))) != 0)
    throw std::runtime_error(prefix2 + "Failed to parse message");
  std::multimap<std::string, attr> out;
  size_t i = 0;
  for (const auto& entry : policy) {
    // Level 2, since these members sit one level below the message; a policy entry of type bool
    // makes its INT8 member read as bool.
    if (slots[i]) out.emplace_hint(out.end(), entry.first, read_attr(slots[i], entry.second == typeid(bool), 2));
    ++i;
  }
  return out;
}

}  // namespace utils
}  // namespace blob
}  // namespace busbridge
}  // namespace qorv
