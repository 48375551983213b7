// Conversion between bus values (attr) and blobmsg messages: buf writes a
// table of values into a message, the utils read messages back.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <string>
#include <typeindex>

#include "busbridge/attr.h"
#include "libubox/blobmsg.h"

namespace qorv {
namespace busbridge {
namespace blob {

// A message under construction. Owns its blob_buf; never copied.
class buf {
 public:
  buf();
  explicit buf(const std::multimap<std::string, attr>& m);
  ~buf();
  buf(const buf&) = delete;
  buf& operator=(const buf&) = delete;

  // An empty top-level message.
  void clear();
  blob_buf* native() { return &native_; }
  const blob_buf* native() const { return &native_; }

  // Appends value under name. std::logic_error for a type that has no
  // writer, std::runtime_error when the message cannot hold it (the buffer
  // is then partly written: clear or drop it).
  void add(const std::string& name, const attr& value);
  // clear(), then every pair in multimap order.
  void assign(const std::multimap<std::string, attr>& m);
  buf& operator=(const std::multimap<std::string, attr>& m) {
    assign(m);
    return *this;
  }

 private:
  std::string prefix_;
  blob_buf native_;
  std::map<std::type_index, std::function<void(const std::string&, const attr&)>> writers_;
};

namespace utils {

// How deep a value read from a message may nest, the message itself being
// level 1: reading recurses once per level, so a deeper table or array is
// refused (std::runtime_error "...: Too deep") instead of read. The same
// limit as the daemons' JSON from outside.
constexpr int max_depth = 256;

// The blobmsg type of a held type (std::logic_error for others).
int to_blobmsg_type(const std::type_index& type);
std::vector<unsigned char> to_unspec(blob_attr* a);
// Type 7 reads as bool with as_bool, else as unsigned char.
attr to_attr(blob_attr* a, bool as_bool);
// Every named member of a, in order (equal names kept). A table or array
// nested past max_depth throws std::runtime_error.
std::multimap<std::string, attr> to_table(blob_attr* a);
std::list<attr> to_array(blob_attr* a);
// The members of a call's message (a container) that policy names, each of
// the policy's wire type (an unspec entry takes any). A policy type of bool
// reads type 7 as bool. std::runtime_error when the message is malformed;
// a message without members is valid and gives an empty table.
std::multimap<std::string, attr> to_table(blob_attr* msg, const std::multimap<std::string, std::type_index>& policy);

}  // namespace utils
}  // namespace blob
}  // namespace busbridge
}  // namespace qorv
