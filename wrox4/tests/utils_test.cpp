/*
 * Tests the wrox4 utility types: link and scoped_link registration handles, optional, payload,
 * error, uuid generation, the trim, timestamp and version helpers, and the json wrappers. The link
 * tests use fake_registration, whose impl counts releases and reports itself active only while the
 * registration's shared int is alive, so a test can tell how many times a registration was
 * released and whether a handle still sees it. Each test builds its own objects and needs no
 * engine or event loop.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "wrox4/json_content.h"
#include "wrox4/wrox4.h"

namespace qorv {
namespace {

using wrox4_utils::link;
using wrox4_utils::scoped_link;

// A registration that stays alive as long as `alive` holds it.
struct fake_registration {
  // The registration lives as long as this pointer holds the int; each impl watches it through a
  // weak_ptr, so resetting it makes every link made from it inactive.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  int releases = 0;
  // Each call wraps the current owner, so a link made after a release starts inactive because the
  // weak_ptr is already expired.
  link make() {
    class impl : public link::impl {
     public:
      impl(fake_registration& r, std::weak_ptr<int> o) : r_(r), owner_(o) {}
      // Counting every call lets a test prove how many times link reached the impl, for example
      // only once when several copies are released.
      void release() override {
        ++r_.releases;
        r_.alive.reset();
      }
      bool active() const override { return !owner_.expired(); }

     private:
      fake_registration& r_;
      std::weak_ptr<int> owner_;
    };
    return link(std::make_shared<impl>(*this, alive));
  }
};

// a and b share one impl, so releasing through a also deactivates b, and three release calls still
// leave releases at 1. A default link has no impl and is inactive.
TEST(Wrox4Link, release_is_idempotent_and_shared_by_copies) {
  fake_registration r;
  link a = r.make();
  link b = a;
  EXPECT_TRUE(a.active());
  a.release();
  a.release();
  EXPECT_FALSE(b.active());
  b.release();
  EXPECT_EQ(r.releases, 1);
  EXPECT_FALSE(link().active());
}

// b.assign(a) makes b refer to r2's registration, yet neither the assignments nor the destructors
// at scope end call release on r1 or r2.
TEST(Wrox4Link, destroying_or_assigning_a_plain_link_releases_nothing) {
  fake_registration r1, r2;
  {
    link a = r1.make();
    a.assign(r2.make());
    link b;
    b.assign(a);
    EXPECT_TRUE(b.active());
  }
  EXPECT_EQ(r1.releases + r2.releases, 0);
}

// Assigning to a scoped_link releases its previous registration, whether the new value is a
// temporary or a copy of a const link. The move leaves s inactive, so only the moved-to handle
// releases r3 at scope end, exactly once.
TEST(Wrox4Link, scoped_link_releases_old_registration_on_assignment_and_its_own_on_destruction) {
  fake_registration r1, r2, r3;
  {
    scoped_link s(r1.make());
    s = r2.make();
    EXPECT_EQ(r1.releases, 1);
    const link shared = r3.make();
    s = shared;
    EXPECT_EQ(r2.releases, 1);
    scoped_link moved(std::move(s));
    EXPECT_FALSE(s.active());
  }
  EXPECT_EQ(r3.releases, 1);
}

// link checks active() after calling release() and throws logic_error with this exact text when
// the impl still reports itself alive.
TEST(Wrox4Link, release_that_leaves_registration_alive_throws_logic_error) {
  class stubborn : public link::impl {
   public:
    void release() override {}
    bool active() const override { return true; }
  };
  link l(std::make_shared<stubborn>());
  try {
    l.release();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "wrox4 failed to release link");
  }
}

// resp_msg has no default constructor, so this shows that optional constructs, copies, resets and
// re-assigns without one.
TEST(Wrox4Optional, holds_resets_and_copies_values_without_default_constructor) {
  wrox4_utils::optional<wrox4::resp_msg> empty;
  EXPECT_TRUE(empty.empty());
  wrox4_utils::optional<wrox4::resp_msg> full(wrox4::resp_msg(7, "x"));
  EXPECT_FALSE(full.empty());
  auto copy = full;
  EXPECT_EQ(copy->error.get_code(), 7);
  copy.reset();
  EXPECT_TRUE(copy.empty());
  copy = full;
  EXPECT_EQ((*copy).error.get_text(), "x");
}

// Equal bytes with different formats compare unequal; a default payload is raw; a json payload
// stores compact text with no spaces, here {"k":[1,2]}.
TEST(Wrox4Payload, compares_bytes_and_format_and_takes_json_as_compact_text) {
  const wrox4_utils::payload a(std::vector<uint8_t>{1}, kelvo_part_payload::format::text);
  EXPECT_NE(a, wrox4_utils::payload(std::vector<uint8_t>{1}));
  EXPECT_EQ(wrox4_utils::payload().get_format(), kelvo_part_payload::format::raw);
  const wrox4_utils::payload j(nlohmann::json{{"k", {1, 2}}});
  EXPECT_EQ(j.get_format(), kelvo_part_payload::format::json);
  EXPECT_EQ(std::string(j.get_data().begin(), j.get_data().end()), "{\"k\":[1,2]}");
}

// Comparing with an int or an enum value checks the code, and an enum also checks its category, so
// unknown_request does not equal aborted. Two errors with code 5 but different texts are unequal,
// and an empty error does not equal 0. clear() empties the error but keeps its category, and
// make_error maps an unknown enum value such as 9 to "Unknown error" in the int category.
TEST(Wrox4Error, compares_with_codes_categories_and_other_errors) {
  const wrox4_utils::error five(5, "any", typeid(int));
  EXPECT_TRUE(five == 5);
  EXPECT_TRUE(wrox4_utils::error() != 0);
  const wrox4_utils::error local(wrox4::local_error::unknown_request, "t");
  EXPECT_TRUE(local == wrox4::local_error::unknown_request);
  EXPECT_FALSE(local == wrox4::exchange_error::aborted);
  EXPECT_TRUE(five != wrox4_utils::error(5, "other", typeid(int)));
  EXPECT_TRUE(wrox4_utils::error() == wrox4_utils::error());
  wrox4_utils::error e = five;
  e.clear();
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.get_category(), std::type_index(typeid(int)));
  EXPECT_EQ(wrox4::make_error(wrox4::remote_error::no_matching_request).get_text(),
            "A response was sent with no matching request");
  const auto unknown = wrox4::make_error(static_cast<wrox4::exchange_error>(9));
  EXPECT_EQ(unknown.get_text(), "Unknown error");
  EXPECT_EQ(unknown.get_category(), std::type_index(typeid(int)));
}

// 1000 draws must all match the version-4 layout, with 4 opening the third group and 8, 9, a or b
// opening the fourth, and all must be distinct.
TEST(Wrox4Uuid, draws_distinct_version_4_ids) {
  const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = wrox4_utils::uuid::generate();
    EXPECT_TRUE(std::regex_match(id, pattern)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The timestamp is in milliseconds and truncated, not rounded: 1234567999 ns gives 1234. The
// in-place trim overload strips the given characters from both ends.
TEST(Wrox4Misc, trims_whitespace_and_truncates_timestamps) {
  const std::string ws = " \f\n\r\t\v";
  EXPECT_EQ(wrox4_misc::trim(" \t ping\n ", ws), "ping");
  EXPECT_EQ(wrox4_misc::trim(" \f\n\r\t\v", ws), "");
  std::string s = "xxaxx";
  wrox4_misc::trim(s, "x");
  EXPECT_EQ(s, "a");
  const std::chrono::system_clock::time_point t(std::chrono::nanoseconds(1234567999));
  EXPECT_EQ(wrox4_misc::get_timestamp(t), 1234u);
  EXPECT_EQ(wrox4_version::get_string(), "0.1.2");
  EXPECT_EQ(wrox4_version::get().patch, 2u);
  EXPECT_EQ(wrox4_version::get().minor, 1u);
}

// A default any composes to null and a default object to an empty object.
TEST(Wrox4Json, defaults_compose_to_null_and_empty_object) {
  EXPECT_EQ(wrox4_utils::json::type::any().compose(), "null");
  EXPECT_EQ(wrox4_utils::json::type::object().compose(), "{}");
}

// Composing sorts the keys, so a comes before b and the UTF-8 text is kept as it is. Parsing an
// array or malformed text throws and leaves the two parsed members in place.
TEST(Wrox4Json, object_parse_of_non_object_throws_and_keeps_members) {
  wrox4_utils::json::type::object o;
  o.parse("{\"b\":1,\"a\":\"\xC3\xA9\"}");
  EXPECT_EQ(o.compose(), "{\"a\":\"\xC3\xA9\",\"b\":1}");
  EXPECT_THROW(o.parse("[1,2]"), nlohmann::json::exception);
  EXPECT_THROW(o.parse("{"), nlohmann::json::exception);
  EXPECT_EQ((*o)->size(), 2u);
}

// Copies are deep: changing b leaves a as it was. A failed parse leaves c unchanged, and a
// moved-from any still composes to null. Composing a string holding invalid UTF-8 throws.
TEST(Wrox4Json, copies_are_deep_and_round_trips_are_equal) {
  wrox4_utils::json::type::any a;
  a.parse("{\"x\":[1,true,null]}");
  wrox4_utils::json::type::any b = a;
  (**b)["x"] = 2;
  EXPECT_NE(a, b);
  wrox4_utils::json::type::any c;
  c.parse_bytes(a.compose_bytes());
  EXPECT_EQ(a, c);
  EXPECT_THROW(c.parse("[1,"), nlohmann::json::exception);
  EXPECT_EQ(a, c);
  wrox4_utils::json::type::any moved(std::move(c));
  EXPECT_EQ(moved, a);
  EXPECT_EQ(c.compose(), "null");  // the source keeps a content of its own

  wrox4_utils::json::type::object o;
  (**o)["k"] = "v";
  wrox4_utils::json::type::object p;
  p.parse_bytes(o.compose_bytes());
  EXPECT_EQ(o, p);
  EXPECT_THROW(wrox4_utils::json::type::any(nlohmann::json("\xFF")).compose(), nlohmann::json::exception);
}

}  // namespace
}  // namespace qorv
