// The bus value: storage of each held type, signed integers through their
// unsigned storage, casts that fail, and deep copies.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "busbridge/attr.h"

namespace {

using qorv::busbridge::blob::attr;

// Returns the what() text of a runtime_error thrown by fn, or "(nothing)" when fn returns
// normally; other exception types propagate.
std::string thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing)";
}

// Builds the expected cast failure from type_info::name(), whose spelling is
// implementation-defined, so expected strings follow the compiler's own names.
std::string cast_text(const std::type_info& from, const std::type_info& to) {
  return std::string("busbridge::blob::attr::get can't cast from ") + from.name() + " to " + to.name();
}

TEST(Attr, empty_attr_holds_nothing_and_every_get_names_void) {
  attr a;
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(typeid(void), a.type());
  EXPECT_EQ(cast_text(typeid(void), typeid(std::string)), thrown([&] { a.get<std::string>(); }));
  // get<int> reports unsigned int as its target because signed requests are checked against
  // unsigned storage.
  EXPECT_EQ(cast_text(typeid(void), typeid(unsigned int)), thrown([&] { a.get<int>(); }));
}

TEST(Attr, signed_integers_are_stored_unsigned_and_read_back_by_their_bits) {
  attr a;
  a.set(static_cast<short>(-2));
  EXPECT_EQ(typeid(unsigned short), a.type());
  // -2 in 16 bits is 65536 - 2 = 65534.
  EXPECT_EQ(65534, a.get<unsigned short>());
  EXPECT_EQ(-2, a.get<short>());
  // Right signedness, wrong width: unsigned short storage doesn't answer get<int>.
  EXPECT_EQ(cast_text(typeid(unsigned short), typeid(unsigned int)), thrown([&] { a.get<int>(); }));

  a.set(-1);
  EXPECT_EQ(typeid(unsigned int), a.type());
  EXPECT_EQ(4294967295u, a.get<unsigned int>());
  // get returns a reference, so 7 written through the unsigned view reads back as int 7.
  a.get<unsigned int>() = 7;
  EXPECT_EQ(7, a.get<int>());

  a.set(static_cast<signed char>(-1));
  EXPECT_EQ(typeid(unsigned char), a.type());
  a.set(-5LL);
  EXPECT_EQ(typeid(unsigned long long), a.type());
  EXPECT_EQ(-5LL, a.get<long long>());
}

TEST(Attr, bool_and_unsigned_char_are_distinct_types) {
  attr a;
  a.set(true);
  // bool and a one-byte unsigned integer don't stand in for each other in either direction.
  EXPECT_EQ(cast_text(typeid(bool), typeid(unsigned char)), thrown([&] { a.get<unsigned char>(); }));
  a.set(static_cast<unsigned char>(1));
  EXPECT_EQ(cast_text(typeid(unsigned char), typeid(bool)), thrown([&] { a.get<bool>(); }));
  a.set(1.5);
  // A double isn't reinterpreted as a 64-bit integer.
  EXPECT_EQ(cast_text(typeid(double), typeid(unsigned long long)), thrown([&] { a.get<unsigned long long>(); }));
}

TEST(Attr, c_strings_become_strings_and_copies_are_deep) {
  attr s;
  // A C string, even an empty one, is stored as std::string.
  s.set("");
  EXPECT_EQ(typeid(std::string), s.type());
  EXPECT_EQ("", s.get<std::string>());

  attr inner;
  inner.set(std::string("x"));
  std::multimap<std::string, attr> t{{"k", inner}};
  attr a;
  a.set(std::move(t));
  attr copy(a);
  // Changing the copy's nested value leaves a's "x", so the copy duplicated the nested table too.
  copy.get<std::multimap<std::string, attr>>().begin()->second.set(std::string("changed"));
  EXPECT_EQ("x", (a.get<std::multimap<std::string, attr>>().begin()->second.get<std::string>()));

  attr moved(std::move(copy));
  // A moved-from attr is left empty.
  EXPECT_FALSE(copy.has_value());
  EXPECT_EQ(typeid(void), copy.type());
  attr assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.has_value());
  EXPECT_TRUE(assigned.has_value());
  // Self-assignment keeps the value.
  assigned = assigned;
  EXPECT_EQ("changed", (assigned.get<std::multimap<std::string, attr>>().begin()->second.get<std::string>()));

  attr other;
  other.set(3u);
  assigned.swap(other);
  EXPECT_EQ(3u, assigned.get<unsigned int>());
  other.reset();
  EXPECT_FALSE(other.has_value());
}

}  // namespace
