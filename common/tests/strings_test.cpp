/*
 * Tests the foundation's text helpers against tables of inputs and expected outputs: the scan for
 * bytes a JSON string can carry unescaped, log-text escaping, MAC address parsing and printing,
 * hex encoding and decoding, splitting, chunking, trimming, host-name checks and wait-status
 * decoding. Some cases are exhaustive, such as every byte at every position. Others are seeded
 * random texts checked against an invariant. The host-name label rule is judged by Python's
 * regular expressions through testing::RunPython, so that test needs a python3 interpreter.
 * ExitCodeOfStatus is fed real statuses from std::system, which needs a shell.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <random>
#include <sstream>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "qorv/hex.h"
#include "qorv/mac_address.h"
#include "qorv/strings.h"

namespace qorv {
namespace {

using testing::ErrorOf;

using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

TEST(Strings, PlainJsonEndStopsAtTheFirstByteAJsonStringCannotHoldAsItStands) {
  // Every byte value, at every place in and around a word, from every start.
  auto plain = [](unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; };
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'k');
      text[at] = static_cast<char>(c);
      for (std::size_t from = 0; from <= 4; ++from) {
        char const* const end = qorv::PlainJsonEnd(text.data() + from, text.data() + text.size());
        // If the odd byte sits before the start, or is plain, the scan runs to the end; otherwise
        // it stops on that byte. For example, a quote at 5 scanned from 2 gives 5, while a quote
        // at 1 scanned from 2 gives 20.
        std::size_t const expected = at < from || plain(static_cast<unsigned char>(c)) ? text.size() : at;
        ASSERT_EQ(static_cast<std::size_t>(end - text.data()), expected) << "byte " << c << " at " << at << " from " << from;
      }
    }
  }
  std::string const empty;
  // An empty range returns its begin pointer, which is also its end.
  EXPECT_EQ(qorv::PlainJsonEnd(empty.data(), empty.data()), empty.data());
}

// Control bytes, including newline, CR, tab, ESC, NUL and DEL, become backslash, x and two
// lowercase hex digits. A backslash is doubled, so a logged \x0a in the text cannot pass for an
// escaped newline. Quotes and high bytes such as UTF-8 pass unchanged.
TEST(Strings, EscapeLogTextKeepsOneLineAndNoTerminalControls) {
  struct Case {
    std::string text;
    char const* logged;
  } const cases[] = {
      {"ready", "ready"},
      {"ready\n2026-12-15 07:00:00 Info Glintd: forged", "ready\\x0a2026-12-15 07:00:00 Info Glintd: forged"},
      {"a\rb\tc", "a\\x0db\\x09c"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash \\x0a", "back\\\\slash \\\\x0a"},
      {"caf\xc3\xa9 \"q\" \xff", "caf\xc3\xa9 \"q\" \xff"},
      {"", ""},
  };
  // logged is a C string, so the expected side of the NUL case holds the four characters of its
  // escape, not a NUL.
  for (auto const& c : cases) EXPECT_EQ(c.logged, EscapeLogText(c.text)) << c.logged;
}

// Accepted forms are six pairs joined by one separator used throughout, which may be any character
// as the 'x' case shows, or twelve bare digits. Refusals name the length, a mixed separator or a
// bad digit. A sign or a space inside a pair is refused, not read as part of a number.
TEST(MacAddress, ParsesTextForms) {
  struct Case {
    char const* text;
    char const* canonical;  // "" when the text is refused
    char const* error;
  } const cases[] = {
      {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF", ""},
      {"AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF", ""},
      {"00:1a:2B:3c:4D:5e", "00:1A:2B:3C:4D:5E", ""},
      {"00x1ax2bx3cx4dx5e", "00:1A:2B:3C:4D:5E", ""},
      {"aa:bb-cc:dd:ee:ff", "", "Invalid separator in MAC address: aa:bb-cc:dd:ee:ff"},
      {"aa:bb:cc-dd:ee:ff", "", "Invalid separator in MAC address: aa:bb:cc-dd:ee:ff"},
      {"aa:bb:cc:dd-ee:ff", "", "Invalid separator in MAC address: aa:bb:cc:dd-ee:ff"},
      {"aa:bb:cc:dd:ee-ff", "", "Invalid separator in MAC address: aa:bb:cc:dd:ee-ff"},
      {"aa-bb:cc:dd:ee:ff", "", "Invalid separator in MAC address: aa-bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee:fg", "", "Invalid MAC address: aa:bb:cc:dd:ee:fg"},
      {"aa:bb:cc:dd:ee:f", "", "Invalid length of MAC address: aa:bb:cc:dd:ee:f"},
      {"aabbccddeeff0", "", "Invalid length of MAC address: aabbccddeeff0"},
      {"", "", "Invalid length of MAC address: "},
      {"aa:bb:cc:dd:ee:+f", "", "Invalid MAC address: aa:bb:cc:dd:ee:+f"},
      {"aa:bb:cc:dd:ee: f", "", "Invalid MAC address: aa:bb:cc:dd:ee: f"},
      {"-1bbccddeeff", "", "Invalid MAC address: -1bbccddeeff"},
  };
  for (Case const& c : cases) {
    // An empty canonical marks a refused text, since every accepted one prints as seventeen
    // characters.
    if (*c.canonical) {
      EXPECT_EQ(MacAddress(c.text).ToString(), c.canonical);
    } else {
      // The text is wrapped in std::string, so the string constructor is the one whose refusals
      // are checked.
      EXPECT_EQ(ErrorOf([&] { MacAddress{std::string(c.text)}; }), c.error);
    }
  }
}

// A refused Assign, whether of bad text or of a two-byte vector, throws and keeps the old six
// bytes.
TEST(MacAddress, RefusedAssignmentLeavesTheValueUnchanged) {
  MacAddress mac("01:02:03:04:05:06");
  EXPECT_THROW(mac.Assign("aa:bb:cc:dd:ee:gg"), std::runtime_error);
  EXPECT_THROW(mac.Assign(Bytes{1, 2}), std::runtime_error);
  EXPECT_EQ(mac.ToString(), "01:02:03:04:05:06");
}

TEST(MacAddress, PrintsWithSeparatorOnlyWhenPrintable) {
  MacAddress const mac(MacAddress::Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  // The second argument picks the case. The default used elsewhere is colons in upper case.
  EXPECT_EQ(mac.ToString(':', true), "00:1A:2B:3C:4D:5E");
  // NUL and newline are not printable, so they give twelve bare digits.
  EXPECT_EQ(mac.ToString('\0', false), "001a2b3c4d5e");
  EXPECT_EQ(mac.ToString('\n', false), "001a2b3c4d5e");
  EXPECT_EQ(mac.ToString('-', false), "00-1a-2b-3c-4d-5e");
  // A default-constructed address is all zeros.
  EXPECT_EQ(MacAddress().ToString(), "00:00:00:00:00:00");
}

TEST(MacAddress, BuildsFromSixBytesOnlyAndOrdersBytewise) {
  EXPECT_EQ(MacAddress(Bytes{1, 2, 3, 4, 5, 6}).ToString(), "01:02:03:04:05:06");
  EXPECT_EQ(ErrorOf([] { MacAddress{Bytes{1, 2, 3}}; }), "Invalid length [3] of MAC address");
  // Comparison runs byte by byte from the first byte, as unsigned values. A larger last byte does
  // not outweigh a smaller first one, and 0x7f sorts before 0x80.
  EXPECT_LT(MacAddress("00:00:00:00:00:ff"), MacAddress("01:00:00:00:00:00"));
  EXPECT_LT(MacAddress("7f:00:00:00:00:00"), MacAddress("80:00:00:00:00:00"));
  // Equality is on the bytes, so differences of case and separator vanish.
  EXPECT_EQ(MacAddress("aabbccddeeff"), MacAddress("AA:BB:CC:DD:EE:FF"));
  EXPECT_NE(MacAddress("aabbccddeeff"), MacAddress("AA:BB:CC:DD:EE:FE"));
}

// Text from files and peers: any text either parses or is refused with one of
// the documented errors, never anything else.
TEST(MacAddress, ArbitraryTextIsParsedOrRefusedCleanly) {
  // The fixed seed keeps the 3000 texts the same from run to run.
  std::mt19937 rng(1106);
  std::string const alphabet = "0aF:-g \x00";
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Three lengths in four are 17 or 12, the only lengths that can parse. The rest are anything
    // from 0 to 19, which reaches the length error.
    std::size_t const length = rng() % 4 ? (rng() % 2 ? 17 : 12) : rng() % 20;
    for (std::size_t i = 0; i < length; ++i) {
      // Two characters in three are hex digits, so many texts parse. The rest come from the
      // alphabet, which adds separators, a non-digit and a space.
      text.push_back(rng() % 3 ? "0aF"[rng() % 3] : alphabet[rng() % alphabet.size()]);
    }
    try {
      MacAddress const mac(text);
      ++parsed;
      // A parsed address, printed as twelve bare digits, must parse back to the same bytes.
      EXPECT_EQ(MacAddress(mac.ToString('\0', false)), mac);
    } catch (std::runtime_error const& e) {
      std::string const what = e.what();
      // A refusal must carry exactly the text given, behind one of the three prefixes.
      EXPECT_TRUE(what == "Invalid length of MAC address: " + text ||
                  what == "Invalid separator in MAC address: " + text || what == "Invalid MAC address: " + text)
          << what;
    }
  }
  // This guards that the generator still yields valid addresses, so the round-trip check above is
  // not vacuous.
  EXPECT_GT(parsed, 50);
}

// Each byte becomes exactly two zero-padded digits. The separator goes only between bytes, so one
// byte or none gets no separator.
TEST(Hex, ToHexStringWritesTwoDigitsPerByte) {
  struct Case {
    Bytes bytes;
    char const* separator;
    bool upper;
    char const* text;
  } const cases[] = {
      {{}, ":", true, ""},
      {{0x0A}, ":", false, "0a"},
      {{0x00, 0xAB, 0xFF}, "", false, "00abff"},
      {{0x00, 0xAB, 0xFF}, ":", true, "00:AB:FF"},
      {{0x01, 0x02}, ", ", false, "01, 02"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "", false, "0123456789abcdef"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "", true, "0123456789ABCDEF"},
      {{0xFE, 0x10}, "-", false, "fe-10"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(ToHexString(c.bytes, c.separator, c.upper), c.text);
  }
}

// The size check goes by length alone. With ':' the lengths 7 and 0 fail it, while 5 ("abcd:") and
// 2 ("::") get past it and fail later on their content.
TEST(Hex, FromHexStringReadsGroupsAndNamesFaults) {
  struct Case {
    std::string text;
    char const* separator;
    Bytes bytes;
    char const* error;
  } const cases[] = {
      {"", "", {}, ""},
      {"00abFF", "", {0x00, 0xAB, 0xFF}, ""},
      {"DeadBEEF09", "", {0xDE, 0xAD, 0xBE, 0xEF, 0x09}, ""},
      {"0123456789abcdefABCDEF", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}, ""},
      {"00:ab:FF", ":", {0x00, 0xAB, 0xFF}, ""},
      {"0a, 0B", ", ", {0x0A, 0x0B}, ""},
      {"abc", "", {}, "FromHexString: Invalid input size"},
      {"aa:bb:c", ":", {}, "FromHexString: Invalid input size"},
      {"abcd:", ":", {}, "FromHexString: Type is too short"},
      {"zz", "", {}, "FromHexString: Got non-hexadecimal value"},
      {"0x:01", ":", {}, "FromHexString: Got non-hexadecimal value"},
      {"+1", "", {}, "FromHexString: Got non-hexadecimal value"},
      {"0011223", "", {}, "FromHexString: Invalid input size"},
      // A wrong digit first or second in its pair, at the start or the end.
      {"g0", "", {}, "FromHexString: Got non-hexadecimal value"},
      {"0g", "", {}, "FromHexString: Got non-hexadecimal value"},
      {"00112233445566778899aabbccddeeff0z", "", {}, "FromHexString: Got non-hexadecimal value"},
      // The characters just outside each range of digits, a NUL and a byte
      // with the high bit set.
      {"/0", "", {}, "FromHexString: Got non-hexadecimal value"},
      {":0", "", {}, "FromHexString: Got non-hexadecimal value"},
      {"@0", "", {}, "FromHexString: Got non-hexadecimal value"},
      {"0G", "", {}, "FromHexString: Got non-hexadecimal value"},
      {"`0", "", {}, "FromHexString: Got non-hexadecimal value"},
      {std::string("0\0", 2), "", {}, "FromHexString: Got non-hexadecimal value"},
      {"\xff" "0", "", {}, "FromHexString: Got non-hexadecimal value"},
      {"a0:\xc1" "0", ":", {}, "FromHexString: Got non-hexadecimal value"},
      {"", ":", {}, "FromHexString: Invalid input size"},
      // Passes the size check with three empty groups, none of them a byte.
      {"::", ":", {}, "FromHexString: Got non-hexadecimal value"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.error) {
      EXPECT_EQ(ErrorOf([&] { FromHexString(c.text, c.separator); }), c.error);
      // ReadHex takes a pointer, a byte count and an output buffer with no separator. It is asked
      // only about separator-free texts of even length, and must report false for each faulty one.
      if (!*c.separator && c.text.size() % 2 == 0) {
        Bytes out(c.text.size() / 2);
        EXPECT_FALSE(ReadHex(c.text.data(), out.size(), out.data()));
      }
    } else {
      EXPECT_EQ(FromHexString(c.text, c.separator), c.bytes);
    }
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Every byte value round-trips in both cases, with and without a separator, so the decoder
  // accepts upper and lower digits alike.
  EXPECT_EQ(FromHexString(ToHexString(all, "-", true), "-"), all);
  EXPECT_EQ(FromHexString(ToHexString(all)), all);
  EXPECT_EQ(FromHexString(ToHexString(all, "", true)), all);
}

// Split keeps every empty piece, including the one after a trailing delimiter, but empty text
// yields no pieces. Matching runs left to right without overlap: in "a:::b" the first "::" is
// taken and ":b" is left.
TEST(Strings, SplitKeepsEmptyAndTrailingPieces) {
  struct Case {
    char const* text;
    char const* delimiter;
    Strings pieces;
  } const cases[] = {
      {"", ".", {}},
      {"a", ".", {"a"}},
      {"a.b", ".", {"a", "b"}},
      {"a..b", ".", {"a", "", "b"}},
      {"a.b.", ".", {"a", "b", ""}},
      {".", ".", {"", ""}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a:::b", "::", {"a", ":b"}},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(Split(c.text, c.delimiter), c.pieces) << c.text;
  }
  // An empty delimiter is refused rather than matched.
  EXPECT_THROW(Split("a", ""), std::invalid_argument);
}

// The length must be a multiple of the size, so "abc" by 2 throws, and a size of 0 throws
// invalid_argument.
TEST(Strings, ChunkCutsEqualPieces) {
  EXPECT_EQ(Chunk("", 2), Strings{});
  EXPECT_EQ(Chunk("aabbcc", 2), (Strings{"aa", "bb", "cc"}));
  EXPECT_EQ(Chunk("abc", 3), Strings{"abc"});
  EXPECT_EQ(ErrorOf([] { Chunk("abc", 2); }), "Chunk: Invalid string size");
  EXPECT_THROW(Chunk("abc", 0), std::invalid_argument);
}

// Trim edits its argument in place and also returns it, which the calls on temporaries rely on.
// The default set covers space, tab, form feed, vertical tab, CR and LF. A second argument
// replaces that set.
TEST(Strings, TrimAndCase) {
  std::string text = " \t\f\v\r\n value \n";
  Trim(text);
  EXPECT_EQ(text, "value");
  EXPECT_EQ(Trim(std::string(" \n ")), "");
  EXPECT_EQ(Trim(std::string("xxaxx"), "x"), "a");
  EXPECT_EQ(ToLower("AbC-1"), "abc-1");
  EXPECT_EQ(ToUpper("AbC-1"), "ABC-1");
}

// Each label has 1 to 63 letters, digits or hyphens, and neither starts nor ends with a hyphen.
// The whole name has at most 253 characters: 63*3 + 3 dots + 61 = 253 passes, while 62 makes 254
// and fails. The literal ::1 passes although ':' is not a label character. An embedded NUL fails.
TEST(Strings, HostNames) {
  std::string const label63(63, 'a'), label64(64, 'a');
  struct Case {
    std::string text;
    bool valid;
  } const cases[] = {
      {"x", true},
      {"example.com", true},
      {"a-b.c0", true},
      {label63 + ".b", true},
      {label64 + ".b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"a_b", false},
      {"::1", true},
      {"192.168.1.1", true},
      {"", false},
      {std::string(253, 'a'), false},  // length is fine, but one label of 253
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a'), true},
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a'), false},
      {std::string("1.2.3.4\0x", 9), false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(IsValidHostName(c.text), c.valid) << c.text;
  }
}

// The label rule is a regular expression; Python's re judges random texts
// over a small alphabet, with lengths around the 63-character limit.
TEST(Strings, HostNameLabelsAgreeWithTheirRegularExpression) {
  // Each row the script prints is the text, a space and 1 or 0. The texts draw only on 'a' and
  // "aZ0-_.", so they hold no space and stream extraction splits each row cleanly.
  static char const kScript[] = R"PY(
import random, re
rng = random.Random(1214)
label = re.compile(r"[0-9a-zA-Z]([0-9a-zA-Z\-]{0,61}[0-9a-zA-Z]$|$)")
for _ in range(3000):
    text = "".join("a" if rng.random() < 0.75 else rng.choice("aZ0-_.") for _ in range(rng.randint(1, 70)))
    print(text, int(all(label.fullmatch(p) for p in text.split("."))))
)PY";
  std::istringstream lines(testing::RunPython(kScript));
  std::string text;
  int expected = 0, rows = 0, valid = 0;
  while (lines >> text >> expected) {
    ++rows;
    valid += expected;
    EXPECT_EQ(IsValidHostName(text), expected != 0) << text;
  }
  // All 3000 rows must arrive, and the valid share must sit well inside both ends. This catches a
  // script that stopped early or a judge that always answers the same.
  EXPECT_EQ(rows, 3000);
  EXPECT_GT(valid, 300);
  EXPECT_LT(valid, 2700);
}

// std::system returns a wait status. A normal exit maps to its code, and a death by signal maps to
// 128 plus the signal number, as a shell reports it. $$ is the shell's own pid, so the shell
// signals itself.
TEST(Strings, ExitCodeOfStatusReadsLikeAShell) {
  struct Case {
    char const* command;
    int code;
  } const cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (Case const& c : cases) {
    EXPECT_EQ(ExitCodeOfStatus(std::system(c.command)), c.code) << c.command;
  }
  // A stopped status is read like a signal death: 128 plus the stopping signal.
  EXPECT_EQ(ExitCodeOfStatus(0x137f), 128 + SIGSTOP);  // stopped by SIGSTOP
  // -1, which std::system returns when it cannot run a shell, passes through unchanged.
  EXPECT_EQ(ExitCodeOfStatus(-1), -1);
}

}  // namespace
}  // namespace qorv
