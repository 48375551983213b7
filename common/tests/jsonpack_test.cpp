/*
 * Tests the jsonpack Object mapping and the depth-limited JSON readers. A struct registers each
 * member under a key with a mandatory flag, and Unpack, ToJson, CheckMandatory, Copy, Equals and
 * Merge walk those registrations. Unpacking fills only present keys, errors name the key path
 * innermost first, and whole-object operations demand the same keys in the same order. ReadJson,
 * ParseJson and Depth are tested for their nesting limit, and ParseJson is compared with
 * nlohmann's own parser over many malformed texts.
 */
#include "qorv/jsonpack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>

#include "qorv/jsonpack_reference.h"

namespace qorv::jsonpack {
namespace {

using nlohmann::json;

struct Server : Object {
  // Each entry gives a key, a target and whether it is mandatory.
  Server() : Object({{"port", Ref(port), true}, {"host", Ref(host), true}, {"name", Ref(name), false}}) {}
  unsigned short port = 0;
  std::string host;
  std::optional<std::string> name;
};

struct Root : Object {
  // A nested Object is registered by its address rather than through Ref.
  Root() : Object({{"server", &server, true}, {"count", Ref(count), false}}) {}
  Server server;
  unsigned int count = 0;
};

// Only jsonpack's exception is turned into text; any other exception propagates and fails the
// test.
std::string UnpackError(Object& object, json const& document) {
  try {
    object.Unpack(document);
  } catch (Object::Exception const& error) {
    return error.what();
  }
  return "no error";
}

TEST(Jsonpack, UnpacksPresentKeysAndLeavesAbsentOptionalOnes) {
  Root root;
  root.count = 7;
  root.server.name = "kept";
  // The unknown keys "extra" and "unknown" are ignored, and the absent name and count keep their
  // earlier values.
  root.Unpack(json::parse(R"({"server": {"port": 7390, "host": "lo", "extra": 1}, "unknown": true})"));
  EXPECT_EQ(7390, root.server.port);
  EXPECT_EQ("lo", root.server.host);
  EXPECT_EQ("kept", root.server.name);
  EXPECT_EQ(7u, root.count);
  EXPECT_NO_THROW(root.CheckMandatory());
  EXPECT_NO_THROW(root.server.CheckMandatory());
}

TEST(Jsonpack, ReportsAllMissingMandatoryKeysInRegistrationOrder) {
  Server server;
  // A present optional key does not satisfy the mandatory ones.
  server.Unpack(json::parse(R"({"name": "x"})"));
  try {
    server.CheckMandatory();
    FAIL();
  } catch (std::runtime_error const& error) {
    // Both missing keys are listed, port before host.
    EXPECT_STREQ("Missing mandatory key(s) [port, host]", error.what());
  }
}

TEST(Jsonpack, NonObjectUnpacksNothingAndReportsNothing) {
  Server server;
  server.port = 5;
  // Non-object documents neither throw nor touch members.
  EXPECT_NO_THROW(server.Unpack(json::parse("[1, 2]")));
  EXPECT_NO_THROW(server.Unpack(json(42)));
  EXPECT_EQ(5, server.port);
}

TEST(Jsonpack, ErrorsCarryTheKeyPathInnermostFirst) {
  struct Row {
    char const* document;
    char const* error;
  } const rows[] = {
      {R"({"server": {"port": 65536}})",
       "In json object [port->server]: Can't unpack json value [65536]: Conversion is not invariant"},
      {R"({"server": {"port": -1}})",
       "In json object [port->server]: Can't unpack json value [-1]: Conversion is not invariant"},
      {R"({"server": {"port": 1.5}})",
       "In json object [port->server]: Can't unpack json value [1.5]: Conversion is not invariant"},
      {R"({"server": {"port": true}})",
       "In json object [port->server]: Can't unpack json value [true]: Conversion is not invariant"},
      {R"({"count": 4294967296})",
       "In json object [count]: Can't unpack json value [4294967296]: Conversion is not invariant"},
  };
  for (Row const& row : rows) {
    Root root;
    EXPECT_EQ(row.error, UnpackError(root, json::parse(row.document))) << row.document;
  }
}

TEST(Jsonpack, TypeErrorsTravelWithTheKeyPath) {
  Root root;
  std::string const error = UnpackError(root, json::parse(R"({"server": {"host": 5}})"));
  // The tail comes from the library's type error, so only the prefix and a nonempty rest are
  // checked.
  EXPECT_EQ(0u, error.find("In json object [host->server]: ")) << error;
  EXPECT_GT(error.size(), std::string("In json object [host->server]: ").size());
}

TEST(Jsonpack, FailedUnpackKeepsMembersWrittenBeforeTheFailure) {
  Server server;
  // port is set before host fails; name, registered after host, is never reached.
  EXPECT_NE("no error", UnpackError(server, json::parse(R"({"port": 80, "host": [], "name": "n"})")));
  EXPECT_EQ(80, server.port);
  EXPECT_FALSE(server.name.has_value());
}

TEST(Jsonpack, PacksNonNullMembersAndNullWhenAllAreNull) {
  Root root;
  root.server.port = 1;
  root.server.host = "h";
  // count is packed even as 0, while the unset optional name is left out.
  EXPECT_EQ(json::parse(R"({"server": {"port": 1, "host": "h"}, "count": 0})"), root.ToJson());

  struct Names : Object {
    Names() : Object({{"a", Ref(a), false}, {"b", Ref(b), false}}) {}
    std::optional<std::string> a, b;
  } names;
  // An object whose members all pack to null packs to null itself.
  EXPECT_TRUE(names.ToJson().is_null());
  EXPECT_TRUE(names.IsNull());
  names.b = "";
  // An empty string is a value, not null.
  EXPECT_EQ(json::parse(R"({"b": ""})"), names.ToJson());
  EXPECT_FALSE(names.IsNull());
  // A JSON null resets an optional member.
  names.Unpack(json::parse(R"({"b": null})"));
  EXPECT_FALSE(names.b.has_value());
}

TEST(Jsonpack, PackErrorsCarryTheKeyPath) {
  struct Failing : Packer {
    void DoPack(json&) const override { throw std::runtime_error("Not implemented"); }
    void DoUnpack(json const&) override {}
  };
  struct Outer : Object {
    Outer() : Object({{"inner", &inner, false}}) {}
    struct Inner : Object {
      Inner() : Object({{"leaf", &leaf, false}}) {}
      Failing leaf;
    } inner;
  } outer;
  try {
    outer.ToJson();
    FAIL();
  } catch (Object::Exception const& error) {
    // The path grows as the exception passes outward, leaf first, then inner.
    EXPECT_STREQ("In json object [leaf->inner]: Not implemented", error.what());
  }
}

TEST(Jsonpack, ExceptionTextIsMessageAloneWithoutPath) {
  Object::Exception error("plain");
  EXPECT_STREQ("plain", error.what());
  error.AddKey("a");
  error.AddKey("b");
  EXPECT_STREQ("In json object [a->b]: plain", error.what());
  // A copy keeps the composed text with its path.
  Object::Exception copy = error;
  EXPECT_STREQ(error.what(), copy.what());
}

TEST(Jsonpack, CopyAndEqualsFollowTheMembers) {
  Server a, b;
  a.Unpack(json::parse(R"({"port": 1, "host": "x"})"));
  EXPECT_FALSE(b.Equals(a));
  b.Copy(a);
  EXPECT_TRUE(b.Equals(a));
  EXPECT_EQ(1, b.port);
  // Copy also carries the found flags, so b passes CheckMandatory without having unpacked
  // anything.
  EXPECT_NO_THROW(b.CheckMandatory());  // found flags are taken over
}

TEST(Jsonpack, WholeObjectOperationsRefuseOtherShapes) {
  struct Two : Object {
    Two() : Object({{"port", Ref(port), true}, {"x", Ref(x), true}}) {}
    unsigned short port = 0;
    std::string x;
  } two;
  Server server;
  Root root;
  auto message = [](auto&& operation) {
    try {
      operation();
    } catch (std::logic_error const& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  // Size is checked before keys. Merge names the sizes the other way round because two is now the
  // target.
  EXPECT_EQ("Can't copy json object with invalid size [2], expected [3]", message([&] { server.Copy(two); }));
  EXPECT_EQ("Can't copmare json object with invalid size [2], expected [3]", message([&] { server.Equals(two); }));
  EXPECT_EQ("Can't merge json object with invalid size [3], expected [2]", message([&] { two.Merge(server); }));
  // root has the same size as two, so the first differing key is reported.
  EXPECT_EQ("Can't copy json object with invalid key [server], expected [port]", message([&] { two.Copy(root); }));
  EXPECT_EQ("Can't compare json object with invalid key [server], expected [port]",
            message([&] { two.Equals(root); }));
  EXPECT_EQ("Can't merge json object with invalid key [server], expected [port]", message([&] { two.Merge(root); }));
}

// A member holding any JSON document, to drive Merge with RFC 7386 vectors.
struct Document : Packer {
  json value;
  void DoPack(json& out) const override { out = value; }
  void DoUnpack(json const& in) override { value = in; }
};

struct Holder : Object {
  // The Document member makes Merge act on an arbitrary JSON value under "doc".
  Holder() : Object({{"doc", &doc, false}}) {}
  Document doc;
};

TEST(Jsonpack, MergeFollowsRfc7386AppendixA) {
  struct Row {
    char const* original;
    char const* patch;
    char const* result;
  } const rows[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (Row const& row : rows) {
    Holder target, patch;
    target.doc.value = json::parse(row.original);
    patch.doc.value = json::parse(row.patch);
    // Merge is applied to the Document member through its Holder.
    target.Merge(patch);
    EXPECT_EQ(json::parse(row.result), target.doc.value) << row.original << " + " << row.patch;
  }
}

TEST(Jsonpack, MergeWithNullLeavesTheMemberAndTakesOverIntoNull) {
  // A null patch means "nothing to say" here: the member stays as it is
  // (RFC 7386 would replace the document by null).
  Holder target, patch;
  target.doc.value = json::parse(R"({"a":"foo"})");
  // The patch's doc value is still default-constructed null.
  target.Merge(patch);
  EXPECT_EQ(json::parse(R"({"a":"foo"})"), target.doc.value);

  Server mine, theirs;
  theirs.Unpack(json::parse(R"({"port": 9, "host": "h", "name": "n"})"));
  mine.Unpack(json::parse(R"({"host": "mine"})"));
  // Values from theirs replace mine where theirs is non-null. Found flags come along, so mine
  // passes CheckMandatory.
  mine.Merge(theirs);
  EXPECT_EQ(9, mine.port);
  EXPECT_EQ("h", mine.host);
  EXPECT_EQ("n", mine.name);
  EXPECT_NO_THROW(mine.CheckMandatory());
}

}  // namespace
}  // namespace qorv::jsonpack

// Outside the namespaces, so names are fully qualified.
TEST(Jsonpack, ReadJsonRefusesNestingPastTheLimitAndReadsOneValue) {
  auto nested = [](std::size_t levels, std::string const& inner) {
    std::string text;
    // Levels alternate: even levels open "[", odd ones open {"k":, and closers mirror them, so
    // nested(2, "1") is [{"k":1}].
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += inner;
    for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
  };
  std::string const refused = "JSON nests deeper than 256 levels";
  struct Row {
    std::string text;
    std::string error;  // empty: read
  } const rows[] = {
      {nested(256, "1"), ""},
      {nested(257, "1"), refused},
      {nested(255, "[]"), ""},
      {nested(256, "{}"), refused},
      {nested(1000000, "1"), refused},
      // Brackets inside a string are text, not levels.
      {"[\"" + std::string(300, '[') + "\"]", ""},
      // One value from the start: what follows is left alone.
      {"{\"a\":1} " + nested(300, "1"), ""},
  };
  for (Row const& row : rows) {
    std::istringstream in(row.text);
    try {
      nlohmann::json const json = qorv::jsonpack::ReadJson(in);
      EXPECT_EQ("", row.error) << row.text.substr(0, 40);
    } catch (std::runtime_error const& error) {
      EXPECT_EQ(row.error, error.what()) << row.text.substr(0, 40);
    }
  }
  std::istringstream malformed("{\"a\":");
  EXPECT_THROW(qorv::jsonpack::ReadJson(malformed), nlohmann::json::parse_error);
  std::istringstream shallow("[[1]]");
  // The second argument sets the limit, and [[1]] has depth 2.
  EXPECT_THROW(qorv::jsonpack::ReadJson(shallow, 1), std::runtime_error);
}

TEST(Jsonpack, ParseJsonTakesTheWholeTextWithinTheLimit) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Row {
    std::string text;
    char const* outcome;  // "ok", "deep" (TooDeep) or "malformed" (parse error)
  } const rows[] = {
      {nested(256), "ok"},
      {nested(257), "deep"},
      {nested(200000), "deep"},
      {" {\"a\":[1]} \n", "ok"},
      // Unlike ReadJson, nothing may follow the value.
      {"{\"a\":1} x", "malformed"},
      {"{\"a\":", "malformed"},
      {"", "malformed"},
  };
  for (Row const& row : rows) {
    std::string outcome = "ok";
    try {
      qorv::jsonpack::ParseJson(row.text);
    } catch (qorv::jsonpack::TooDeep const& error) {
      // TooDeep carries the same message as ReadJson's refusal.
      EXPECT_STREQ("JSON nests deeper than 256 levels", error.what());
      outcome = "deep";
    } catch (nlohmann::json::parse_error const&) {
      outcome = "malformed";
    }
    EXPECT_EQ(row.outcome, outcome) << row.text.substr(0, 40);
  }
}

// ParseJson's document, or its exception's text, against the parser's own.
std::string Outcome(std::string const& text, bool own) {
  try {
    // own selects ParseJson, otherwise the library parser.
    nlohmann::json const value = own ? qorv::jsonpack::ParseJson(text) : nlohmann::json::parse(text);
    // Equal values may differ in kind (1 as signed or unsigned): keep it.
    std::string kinds = std::to_string(static_cast<int>(value.type()));
    if (value.is_object()) {
      for (auto const& [key, member] : value.items()) kinds += " " + key + ":" + std::to_string(static_cast<int>(member.type()));
    }
    return value.dump() + " " + kinds;
  } catch (nlohmann::json::parse_error const& error) {
    // The error text is compared too, so ParseJson must report the same message and position as
    // the library.
    return std::string("parse error: ") + error.what();
  }
}

TEST(Jsonpack, ParseJsonGivesTheParsersDocumentForEveryText) {
  std::string const request = R"({"connHandle":3,"data":"0AFF","handle":17,"responseNeeded":false})";
  std::vector<std::string> texts = {
      request,
      "{}",
      " \t\r\n{ \"a\" : 1 , \"b\":\"x\" }\n",
      R"({"a":1,"a":"two"})",
      R"({"n":0,"m":-0,"big":999999999999999999,"bigger":1000000000000000000,"neg":-999999999999999999})",
      R"({"u":18446744073709551615,"o":18446744073709551616,"f":1.5,"e":1e3,"E":2E-1,"z":01})",
      R"({"t":true,"f":false,"n":null,"tr":tru,"nu":nul})",
      R"({"esc":"a\"b","uni":"\u00e9","bad":"\x"})",
      "{\"raw\":\"\xc3\xa9\",\"del\":\"\x7f\",\"tab\":\"\t\",\"bad\":\"\xff\"}",
      R"({"nest":{"a":[1,2]},"arr":[]})",
      R"(["not", "an", "object"])",
      R"("text")",
      "42",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({"a":1}})",
      R"({'a':1})",
      R"({"a":-})",
      R"({"a":--1})",
      R"({"a":1}x)",
      "{",
      "",
  };
  // Every text one character away from a request: each position replaced
  // by characters that end, open or change what stands there, or left out.
  std::string const swaps = std::string("\"\\ ,:{}[]09-.extfn\x7f\x80\n", 21) + std::string(1, '\0');
  for (std::size_t i = 0; i < request.size(); ++i) {
    // Each position gives one deletion and one text per character in swaps.
    texts.push_back(request.substr(0, i) + request.substr(i + 1));
    for (char c : swaps) {
      std::string text = request;
      text[i] = c;
      texts.push_back(text);
    }
  }
  for (std::string const& text : texts) EXPECT_EQ(Outcome(text, false), Outcome(text, true)) << text;
  // A limit of 0 refuses even {}, which has depth 1; {"a":{}} has depth 2, one over a limit of 1.
  EXPECT_THROW(qorv::jsonpack::ParseJson("{}", 0), qorv::jsonpack::TooDeep);
  EXPECT_THROW(qorv::jsonpack::ParseJson("{\"a\":{}}", 1), qorv::jsonpack::TooDeep);
}

TEST(Jsonpack, DepthCountsLevelsWithoutRecursing) {
  struct Row {
    nlohmann::json json;
    std::size_t depth;
  } const rows[] = {
      {nullptr, 0},
      {1, 0},
      {"[[[", 0},
      {nlohmann::json::array(), 1},
      {nlohmann::json::object(), 1},
      {nlohmann::json::parse(R"([1,{"a":[2]},[]])"), 3},
      {nlohmann::json::parse(R"({"a":{},"b":{"c":{"d":[]}},"e":[]})"), 4},
  };
  for (Row const& row : rows) EXPECT_EQ(row.depth, qorv::jsonpack::Depth(row.json)) << row.json.dump();

  // Far deeper than any stack would take by recursion; built and destroyed
  // without recursion as well.
  std::string const text = std::string(300000, '[') + std::string(300000, ']');
  std::istringstream in(text);
  // The limit of 1000000 admits the 300000 levels.
  nlohmann::json const deep = qorv::jsonpack::ReadJson(in, 1000000);
  EXPECT_EQ(300000u, qorv::jsonpack::Depth(deep));
}
