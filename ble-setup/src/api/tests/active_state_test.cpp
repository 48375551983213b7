/*
 * Tests the command path of a setup session: the JSON text helpers against nlohmann's compact
 * dump, the special-command matcher, the shell check, and a whole ActiveState session that talks
 * to a wrox4 phone over a Loopback connection. The Active fixture routes the phone's messages into
 * the connection and pumps the io_context, handing queued session messages to the phone until a
 * condition holds. Run sends one command and waits for its answer. SetScriptOutput makes
 * sysknot.sh print fixed data through an environment variable and a temporary file, and TearDown
 * removes both.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api/api_active.h"
#include "api/output_text.h"
#include "api/shell_line.h"
#include "loopback.h"
#include "wrox4/asio.h"

namespace {

using qorv::ApiWrox4If;
using qorv::Connection;
using Bytes = std::vector<std::uint8_t>;
using Kind = qorv::SpecialCommand::Kind;

TEST(OutputText, makes_json_texts_valid_and_measures_them_as_dumped) {
  // In the rows, each invalid piece becomes one U+FFFD: "\xe2\x82x" keeps E2 82 together as one
  // replacement before 'x', while C0 can start nothing and ED A0 breaks at A0, so each of their
  // bytes is replaced alone.
  struct {
    std::string in;
    std::string out;
  } const rows[] = {
      {"plain ascii\n", "plain ascii\n"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff\xfe" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd"},                // a sequence cut off at the end
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},            // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
      {"\xe2\x82x", "\xef\xbf\xbdx"},
  };
  // Starts from a non-empty string so that appending after existing content is what is checked;
  // the leading 'x' is dropped before comparing.
  auto written = [](std::string const& text, std::size_t from, std::size_t size) {
    std::string out = "x";
    qorv::AppendJsonString(out, text, from, size);
    return out.substr(1);
  };
  for (auto const& row : rows) {
    std::string const valid = qorv::ValidUtf8(row.in);
    EXPECT_EQ(valid, row.out) << row.in;
    std::string const dumped = nlohmann::json(valid).dump();
    // The dump's two quotes are not part of EscapedSize.
    EXPECT_EQ(qorv::EscapedSize(valid), dumped.size() - 2) << row.in;
    EXPECT_EQ(written(valid, 0, valid.size()), dumped) << row.in;
  }
  // The length is given because the text holds a NUL byte. Its escaped size is 36: one plain byte
  // each for 'q', 0x7f, ' ' and 'z', two for each of the seven short escapes, and six each for
  // 0x01, 0x1f and 0x00.
  std::string const controls = std::string("q\"\\\b\f\n\r\t\x01\x1f\x7f\x00 z", 14);
  EXPECT_EQ(qorv::EscapedSize(controls), nlohmann::json(controls).dump().size() - 2);
  EXPECT_EQ(written(controls, 0, controls.size()), nlohmann::json(controls).dump());
  // Bytes 1 to 3 are '"', '\\' and '\b', so a slice that starts and ends on escapes is checked.
  EXPECT_EQ(written(controls, 1, 3), nlohmann::json(controls.substr(1, 3)).dump());
  EXPECT_EQ(written(controls, 5, 0), "\"\"");
  // Plain text is passed over a word at a time: every ASCII byte, at every
  // place in and around a word, from every start.
  for (int c = 0; c < 0x80; ++c) {
    // 128 bytes at 20 places from 4 starts make 10240 cases; ASSERT stops at the first failure
    // instead of reporting thousands.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'k');
      text[at] = static_cast<char>(c);
      for (std::size_t from = 0; from < 4; ++from) {
        ASSERT_EQ(written(text, from, text.size() - from), nlohmann::json(text.substr(from)).dump())
            << "byte " << c << " at " << at << " from " << from;
      }
    }
  }

  // Chunks never split a character and keep to both bounds.
  std::string const text = "ab\xe2\x82\xac" "cd\x01" "efgh";
  // Here "ab", then the three-byte euro sign, then "cd", 0x01 and "efgh" are 12 bytes. With 4
  // bytes per chunk: "ab" (the euro sign would make 5), the euro sign with "c" (4), "d" with 0x01,
  // "e" and "f" (4), then "gh".
  EXPECT_EQ(qorv::ChunkEnds(text, 4, 100), (std::vector<std::size_t>{2, 6, 10, 12}));
  // With 7 escaped bytes per chunk: a, b, the euro sign (3), c and d make 7, and 0x01 costs 6.
  // Then 0x01 and e make 7, and f, g and h are the rest.
  EXPECT_EQ(qorv::ChunkEnds(text, 100, 7), (std::vector<std::size_t>{7, 9, 12}));
  EXPECT_TRUE(qorv::ChunkEnds("", 4, 100).empty());
  EXPECT_EQ(qorv::FitPrefix(text, 2, 100, 3), 3u);
  // A character costing more than the bound fits zero bytes; ChunkEnds refuses bounds below 6 so
  // its loop always moves forward.
  EXPECT_EQ(qorv::FitPrefix(text, 2, 100, 2), 0u);
}

TEST(ActiveState, recognises_the_management_scripts_commands) {
  // The rows expect the line to run in the background with " &" appended, except for a line
  // already ending in '&' and the support-file command. They expect trailing blanks to be dropped,
  // a separator before "upgrade" to still count as Upgrade, and "get-supp-file " with a trailing
  // space and "set-scan stop" not to be special.
  struct {
    char const* text;
    bool special;
    Kind kind;
    char const* line;
  } const rows[] = {
      {"sysknot.sh upgrade", true, Kind::Upgrade, "sysknot.sh upgrade &"},
      {"sysknot.sh upgrade  \t", true, Kind::Upgrade, "sysknot.sh upgrade &"},
      {"nice sysknot.sh upgrade&", true, Kind::Upgrade, "nice sysknot.sh upgrade&"},
      {"sysknot.sh zorp-api set-scan start", true, Kind::SetScan, "sysknot.sh zorp-api set-scan start &"},
      {"sysknot.sh apply-config x; sysknot.sh upgrade", true, Kind::Upgrade,
       "sysknot.sh apply-config x; sysknot.sh upgrade &"},
      {"sysknot.sh apply-config /tmp/c.json", true, Kind::ApplyConfig, "sysknot.sh apply-config /tmp/c.json &"},
      {"sysknot.sh zorp-api get-supp-file", true, Kind::SupportFile, "sysknot.sh zorp-api get-supp-file"},
      {"sysknot.sh zorp-api get-supp-file ", false, Kind::Upgrade, ""},
      {"sysknot.sh zorp-api set-scan stop", false, Kind::Upgrade, ""},
  };
  for (auto const& row : rows) {
    auto const special = qorv::FindSpecialCommand(row.text);
    ASSERT_EQ(special.has_value(), row.special) << row.text;
    if (!special) continue;
    EXPECT_EQ(special->kind, row.kind) << row.text;
    EXPECT_EQ(special->line, row.line);
  }
  // Two calls in a row must not give the same id.
  EXPECT_NE(qorv::MakeSessionId(), qorv::MakeSessionId());
}

// Among the rows, "x &" followed by a NUL byte reports '&' rather than the NUL, because the rest
// after '&' is checked for blanks first. "upgrade \\\\&" passes because the backslash escapes a
// backslash and leaves '&' bare. "/usr/bin/printf -v" passes because only the exact word "printf"
// is checked.
TEST(ShellLine, finds_what_makes_a_line_more_than_one_plain_command) {
  struct {
    std::string line;
    char const* hazard;  // nullptr: one plain command
  } const rows[] = {
      {"sysknot.sh zorp-api set-scan start", nullptr},
      {"", nullptr},
      {"  \t", nullptr},
      {"sysknot.sh x; touch M", "';'"},
      {"sysknot.sh x && touch M", "'&'"},
      {"sysknot.sh x & touch M", "'&'"},
      {"sysknot.sh x &&", "'&'"},
      {"sysknot.sh x & &", "'&'"},
      {" & ", "'&'"},
      {"sysknot.sh x | touch M", "'|'"},
      {"sysknot.sh x > M", "'>'"},
      {"sysknot.sh x < M", "'<'"},
      {"sysknot.sh x `touch M`", "a backquote"},
      {"sysknot.sh x $(touch M)", "'$' followed by '('"},
      {"sysknot.sh x $((1+1))", "'$' followed by '('"},
      {"sysknot.sh x ${y:-z}", "'$' followed by '{'"},
      {"sysknot.sh x $'\\''; touch M; '", "'$' followed by '''"},
      // bash takes no single quotes as quoting inside `$[ ... ]`.
      {"sysknot.sh $['$(touch M)']", "'$' followed by '['"},
      {"sysknot.sh status\ntouch M", "a newline"},
      {"sysknot.sh status\n", "a newline"},
      {"sysknot.sh 'a\nb'", "a newline"},
      {"sysknot.sh x$\\\n(touch M)", "a newline"},
      {std::string("sysknot.sh x") + std::string(1, '\0') + "; touch M", "a NUL byte"},
      {std::string("sysknot.sh x &") + std::string(1, '\0') + "; touch M", "'&'"},
      {"sysknot.sh 'x; touch M", "an unfinished quote"},
      {"sysknot.sh \"x; touch M", "an unfinished quote"},
      {"sysknot.sh x\\", "a backslash at the end"},
      // Inside double quotes substitutions still run, and the shapes the
      // shells read differently are refused as they are bare.
      {"sysknot.sh \"$(touch M)\"", "'$' followed by '('"},
      {"sysknot.sh \"$((1+1))\"", "'$' followed by '('"},
      {"sysknot.sh \"${x:-y}\"", "'$' followed by '{'"},
      {"sysknot.sh \"$['$(touch M)']\"", "'$' followed by '['"},
      {"sysknot.sh \"$'x'\"", "'$' followed by '''"},
      {"sysknot.sh \"`touch M`\"", "a backquote"},
      {"sysknot.sh \"\\a$(touch M)\"", "'$' followed by '('"},
      {"sysknot.sh \"\\\\\"; touch M", "';'"},  // the escaped backslash does not escape the quote
      // A comment drops the rest of the line, and the " &" the daemon adds
      // to its background commands with it; an escaped '&' at the end keeps
      // it from being added.
      {"sysknot.sh upgrade #", "a comment"},
      {"#sysknot.sh upgrade", "a comment"},
      {"sysknot.sh upgrade\t#x", "a comment"},
      {"sysknot.sh x(#y", "a comment"},
      {"sysknot.sh x #' ; touch M '\n", "a comment"},
      {"sysknot.sh upgrade \\&", "an escaped '&' at the end"},
      {"sysknot.sh upgrade \\& \t", "an escaped '&' at the end"},
      // An assignment before the command word reaches the allowed command.
      {"LD_PRELOAD=./x.so sysknot.sh x", "an assignment before the command word"},
      {" PATH+=:. sysknot.sh x", "an assignment before the command word"},
      {"a[0]=x sysknot.sh x", "an assignment before the command word"},
      // Command words that run the rest as code, whatever the lists make of
      // the line's first word.
      {"eval 'touch M'", "'eval' as the command word"},
      {"\"ev\"al 'touch M'", "'eval' as the command word"},
      {"e\\val 'touch M'", "'eval' as the command word"},
      {"trap 'touch M' EXIT", "'trap' as the command word"},
      {". ./file", "'.' as the command word"},
      {"source ./file", "'source' as the command word"},
      {"exec touch M", "'exec' as the command word"},
      {"command touch M", "'command' as the command word"},
      {"builtin eval 'touch M'", "'builtin' as the command word"},
      {"time touch M", "'time' as the command word"},
      {"! touch M", "'!' as the command word"},
      {"{ touch M }", "'{' as the command word"},
      {"coproc touch M", "'coproc' as the command word"},
      {"compgen -W '$(touch M)'", "'compgen' as the command word"},
      {"let 'a[$(touch M)]'", "'let' as the command word"},
      {"declare 'a[$(touch M)]=1'", "'declare' as the command word"},
      {"typeset 'a[$(touch M)]=1'", "'typeset' as the command word"},
      {"read 'a[$(touch M)]'", "'read' as the command word"},
      {"[[ -v 'a[$(touch M)]' ]]", "'[[' as the command word"},
      {"printf -v 'a[$(touch M)]' x", "'printf' with '-v' or an expanded argument"},
      {"printf -v'a[$(touch M)]' x", "'printf' with '-v' or an expanded argument"},
      {"printf %s $NONE -v 'a[$(touch M)]'", "'printf' with '-v' or an expanded argument"},
      {"printf %s ./-v*", "'printf' with '-v' or an expanded argument"},
      {"test -v 'a[$(touch M)]'", "'test' with '-v' or an expanded argument"},
      {"[ -v 'a[$(touch M)]' ]", "'[' with '-v' or an expanded argument"},
      {"\"$0\" -c 'touch M'", "a command word that comes from an expansion"},
      {"$SHELL -c 'touch M'", "a command word that comes from an expansion"},
      {"/bin/?ash -c 'touch M'", "a command word that comes from an expansion"},
      {"/bin/[b]ash -c 'touch M'", "a command word that comes from an expansion"},
      {"~/x", "a command word that comes from an expansion"},
      {"{eval,'touch M'}", "a command word that comes from an expansion"},
      {"(touch M)", "'(' or ')' in the command word"},
      // Quoted or escaped, separators are text.
      {"sysknot.sh ';' '&' '|' '<' '>' '`' '$(touch M)' '${x}' '$[x]' '\"'", nullptr},
      {"sysknot.sh \";&|<>'#\" \"\\$(touch M)\" \"\\`x\\`\" \"\\\"\" \"\\$[x]\"", nullptr},
      {"sysknot.sh a\\;b a\\&b a\\|b a\\>b a\\<b a\\`b a\\$(b) a\\'b a\\\"b \\$[b] \\#b", nullptr},
      {"sysknot.sh $HOME \"$HOME\" x=$y ~ * {a,b} (grouped) a#b", nullptr},
      // One '&' at the end: the background form.
      {"sysknot.sh upgrade &", nullptr},
      {"sysknot.sh upgrade&  \t", nullptr},
      {"sysknot.sh upgrade \\\\&", nullptr},
      // Such words as arguments, quoted command words, and the variable
      // builtins without a variable.
      {"sysknot.sh eval exec . '$0' LD_PRELOAD=x", nullptr},
      {"'sysknot.sh' \"status\"", nullptr},
      {"printf '%s\\n' x", nullptr},
      {"[ -f /tmp/x ]", nullptr},
      {"/usr/bin/printf -v", nullptr},
  };
  for (auto const& row : rows) {
    auto const hazard = qorv::ShellHazard(row.line);
    if (row.hazard == nullptr) {
      // The unexpected reason is printed with the failing line.
      EXPECT_FALSE(hazard.has_value()) << row.line << ": " << hazard.value_or("");
    } else {
      // "(none)" tells a missing reason apart from a wrong one.
      EXPECT_EQ(hazard.value_or("(none)"), row.hazard) << row.line;
    }
  }
}

using Loopback = qorv::testing::Loopback;

class Active : public ::testing::Test {
protected:
  void SetUp() override {
    // A sysknot.sh in QORV_SYSKNOT_DIR is found before any other on PATH.
    setenv("PATH", (std::string(QORV_SYSKNOT_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("SYSKNOT_LOG", "/dev/null", 1);
    // The phone's outgoing messages go straight into the connection the session reads from.
    phone = std::make_unique<qorv::wrox4::wrox4>(loop, [this](Bytes const& m) { conn->DeliverData(m); });
    // Each event the phone receives is recorded by name with its payload parsed as JSON.
    phone->set_event_handler([this](std::shared_ptr<qorv::wrox4::event_ctx> const& ctx) {
      auto const& data = ctx->msg.payload.get_data();
      events.push_back({ctx->msg.name, nlohmann::json::parse(data.begin(), data.end())});
    });
  }
  void TearDown() override {
    unsetenv("SYSKNOT_OUTPUT_FILE");
    if (!script_output.empty()) unlink(script_output.c_str());
  }
  // What the sysknot.sh stand-in prints from now on.
  void SetScriptOutput(std::string const& data) {
    char path[] = "/tmp/sysknot-out.XXXXXX";
    // mkstemp replaces the X's in place, so path names the created file.
    int const fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    script_output = path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // Set after the file is complete, so the script never reads a partial file.
    setenv("SYSKNOT_OUTPUT_FILE", path, 1);
  }
  void Start(ApiWrox4If::Commands commands = ApiWrox4If::Commands()) {
    // The connection is Connected before the session is built on it.
    conn->Set(Connection::State::Connected);
    session = std::make_unique<ApiWrox4If>(io, conn, ApiWrox4If::Limits{}, std::move(commands));
    session->SwitchState<ApiWrox4If::ActiveState>();
  }
  // Hands the session's messages to the phone until `done` holds (bounded).
  template <class F>
  void PumpUntil(F done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing more came";
      // While hold is set, messages stay queued in to_phone, so a test can see how many the
      // session has queued before the link drains.
      if (!conn->hold) Deliver();
      io->run_for(std::chrono::milliseconds(5));
      // run_for leaves the context stopped once it runs out of work; restart lets the next round
      // run it again.
      io->restart();
    }
  }
  void Deliver() {
    // A moved-from vector has no guaranteed contents, hence the clear.
    auto pending = std::move(conn->to_phone);
    conn->to_phone.clear();
    for (auto const& m : pending) {
      sizes.push_back(m.size());
      // Bytes 4 to 7 give the header length, big-endian; a message of 8 bytes or fewer counts as
      // having none.
      std::size_t const header_size = m.size() > 8 ? (m[4] << 24) | (m[5] << 16) | (m[6] << 8) | m[7] : 0;
      last_body_compressed = m.size() > 8 && m[8 + header_size + 2] != 0;
      // With exceptions off, a header that is not JSON gives a discarded value instead of
      // throwing.
      last_header = nlohmann::json::parse(m.begin() + 8, m.begin() + 8 + header_size, nullptr, false);
      phone->receive(m, true, 1 << 24, 1 << 24);
    }
  }
  struct Answer {
    // Stays -2 when the response carries no message, unlike every exit code the tests expect.
    int code = -2;
    std::string out;
    bool compressed = false;
    // The header's "truncated": the output is not all the command printed.
    bool truncated = false;
  };
  Answer Run(std::string const& command) {
    Answer answer;
    bool done = false;
    // What send returns is held in link until the pump ends.
    auto link = phone->send(qorv::wrox4::cmd_req_msg(command), [&](std::shared_ptr<qorv::wrox4::cmd_resp_ctx> const& ctx) {
      done = true;
      if (!ctx->msg) return;
      // Compression and "truncated" come from what Deliver recorded for the last message it handed
      // over.
      answer = {ctx->msg->exit_code, ctx->msg->output, last_body_compressed,
                last_header.value("truncated", false)};
    });
    PumpUntil([&] { return done; });
    return answer;
  }

  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<qorv::wrox4_utils::event_loop> loop = std::make_shared<qorv::wrox4_utils::asio::event_loop>(*io);
  std::shared_ptr<Loopback> conn = std::make_shared<Loopback>();
  std::unique_ptr<qorv::wrox4::wrox4> phone;
  std::unique_ptr<ApiWrox4If> session;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::size_t> sizes;
  bool last_body_compressed = false;
  nlohmann::json last_header;
  std::string script_output;
};

TEST_F(Active, answers_commands_through_the_lists_with_their_output) {
  ApiWrox4If::Commands commands;
  // The allow patterns are anchored, so "echo hi there" fails "[a-z]+". "exit 9" passes the allow
  // list but is caught by the block list, while "exit 4" runs and returns its own code.
  commands.allow.emplace_back("^echo [a-z]+$", std::regex::extended);
  commands.allow.emplace_back("^(head|printf|exit) .*$", std::regex::extended);
  commands.block.emplace_back("^exit 9( .*)?$", std::regex::extended);
  Start(std::move(commands));
  ::testing::internal::CaptureStderr();
  struct {
    char const* command;
    int code;
    std::string out;
    // The rows expect 300 zero bytes to arrive compressed and 256 not, and bytes that are not
    // UTF-8 to arrive as printed.
    bool compressed;
  } const rows[] = {
      {"echo hi", 0, "hi\n", false},
      {"ls", 1, "", false},
      {"echo hi there", 1, "", false},
      {"exit 9", 1, "", false},
      {"exit 4", 4, "", false},
      {"head -c 300 /dev/zero", 0, std::string(300, '\0'), true},
      {"head -c 256 /dev/zero", 0, std::string(256, '\0'), false},
      {"printf '\\377\\376'", 0, "\xff\xfe", false},
  };
  for (auto const& row : rows) {
    Answer const answer = Run(row.command);
    EXPECT_EQ(answer.code, row.code) << row.command;
    EXPECT_EQ(answer.out, row.out) << row.command;
    EXPECT_EQ(answer.compressed, row.compressed) << row.command;
  }
  // A refusal is logged with its reason, the first word and the length;
  // never with the arguments, which can hold a secret.
  struct {
    std::string command;
    std::string log;
  } const refused[] = {
      {"ls --psk=Hunter2", "Command refused, not in the allow list: \"ls\" (16 bytes)"},
      {"ls Hunter2\r\n", "Command refused, not in the allow list: \"ls\" (12 bytes)"},  // the length sent
      {"exit 9 Hunter2", "Command refused by the block list: \"exit\" (14 bytes)"},
      {"echo Hunter2; ls", "Command refused, not one plain command to the shell (';'): \"echo\" (16 bytes)"},
      {"PSK=Hunter2 head -c 1 /dev/zero",
       "Command refused, not one plain command to the shell (an assignment before the command word): "
       "\"PSK=\" (31 bytes)"},
      {"\x01Hunter2 x", "Command refused, not in the allow list: \"\" (10 bytes)"},
      {std::string(40, 'e') + "Hunter2", "Command refused, not in the allow list: \"" + std::string(32, 'e') +
                                                "...\" (47 bytes)"},
      // A text the matcher would recurse through is refused unchecked.
      {"echo Hunter2 " + std::string(200000, 'a'), "Command refused, too long to check: \"echo\" (200013 bytes)"},
  };
  // Lengths count the bytes as sent, "\r\n" included: the last row's 200013 is 13 bytes of "echo
  // Hunter2 " plus 200000. First words longer than 32 characters are cut and end in "...".
  for (auto const& row : refused) EXPECT_EQ(Run(row.command).code, 1) << row.log;
  std::string const log = ::testing::internal::GetCapturedStderr();
  // The first refusals in the table above are logged with the session's name and the level.
  EXPECT_NE(log.find(" WARN | ApiWrox4If [phone-1]: Command refused, not in the allow list: \"ls\" (2 bytes)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Command refused by the block list: \"exit\" (6 bytes)"), std::string::npos) << log;
  for (auto const& row : refused) EXPECT_NE(log.find(row.log), std::string::npos) << row.log << "\n" << log;
  // None of the arguments, which carry the secret, may reach the log.
  EXPECT_EQ(log.find("Hunter2"), std::string::npos) << log;
}

TEST_F(Active, lists_match_whole_single_commands_only) {
  // Entries written without anchors still have to match the whole line, and
  // a line holding an allowed command among others is no allowed line.
  struct Row {
    char const* command;
    // A refused line and a command that fails with 1 and prints nothing look the same here.
    int code;  // 1 with no output: refused
    char const* out;
  };
  struct {
    std::vector<char const*> allow;
    std::vector<char const*> block;
    std::vector<Row> rows;
  } const tables[] = {
      {{"sysknot\\.sh status", "echo [a-z ]+"},
       {"echo bad", "^echo zz.*$"},
       {
           {"sysknot.sh status", 0, ""},
           {"sysknot.sh status extra", 1, ""},
           {"nice sysknot.sh status", 1, ""},
           {"xsysknot.sh status", 1, ""},
           {"sysknot.sh statusx", 1, ""},
           {"sysknot.sh status ", 1, ""},
           {"sysknot.sh status; echo x", 1, ""},
           {"sysknot.sh status\necho x", 1, ""},
           {"echo x; sysknot.sh status", 1, ""},
           {"echo x && sysknot.sh status", 1, ""},
           {"echo ok", 0, "ok\n"},
           {"echo ok; echo bad", 1, ""},
           {"echo bad", 1, ""},
           {"echo bad news", 0, "bad news\n"},  // the block entry matches only part of it
           {"echo zzz", 1, ""},
           {"Echo ok", 1, ""},
           // One line end is the phone's, not the shell's.
           {"sysknot.sh status\n", 0, ""},
           {"echo ok\r\n", 0, "ok\n"},
           {"sysknot.sh status\n\n", 1, ""},
           {"sysknot.sh status\r", 1, ""},
       }},
      // A block list alone brings the shell check too.
      {{},
       {"^rm .*$"},
       {
           {"echo ok", 0, "ok\n"},
           {"rm -f /nonexistent", 1, ""},
           {"echo ok; echo more", 1, ""},
           {"echo ok | cat", 1, ""},
           {"echo 'ok; more'", 0, "ok; more\n"},
           // A block list cannot foresee the command words that run their
           // arguments as code; the shell check refuses them.
           {"eval 'rm -f /nonexistent'", 1, ""},
           {"command rm -f /nonexistent", 1, ""},
           {"\"$0\" -c 'echo ok'", 1, ""},
           {"HOME=/ echo ok", 1, ""},
           {"echo ok #", 1, ""},
           // The background form runs; its output is the answer's until the
           // command ends.
           {"echo ok &", 0, "ok\n"},
           {"echo ok\n", 0, "ok\n"},
       }},
      // No list: every line runs as the shell reads it.
      {{},
       {},
       {
           {"echo ok; echo more", 0, "ok\nmore\n"},
           {"echo ok | tr o O", 0, "Ok\n"},
       }},
  };
  for (auto const& table : tables) {
    ApiWrox4If::Commands commands;
    for (auto text : table.allow) commands.allow.emplace_back(text, std::regex::extended);
    for (auto text : table.block) commands.block.emplace_back(text, std::regex::extended);
    // The previous session goes before a new one is built on the same connection.
    session.reset();
    Start(std::move(commands));
    for (auto const& row : table.rows) {
      Answer const answer = Run(row.command);
      EXPECT_EQ(answer.code, row.code) << row.command;
      EXPECT_EQ(answer.out, row.out) << row.command;
    }
  }
}

TEST_F(Active, output_beyond_the_limit_or_a_frame_is_cut_with_a_warning) {
  ApiWrox4If::Commands commands;
  // 300000 bytes run past the limit, and 200000 meet it exactly.
  commands.output_limit = 200000;
  Start(std::move(commands));
  ::testing::internal::CaptureStderr();
  Answer const limited = Run("head -c 300000 /dev/zero");
  Answer const random = Run("head -c 150000 /dev/urandom");
  Answer const whole = Run("head -c 200000 /dev/zero");
  Answer const small = Run("echo hi");
  std::string const log = ::testing::internal::GetCapturedStderr();
  // Zeros compress well: only the session's limit cuts them.
  EXPECT_EQ(limited.out, std::string(200000, '\0'));
  EXPECT_TRUE(limited.compressed);
  EXPECT_TRUE(limited.truncated);
  // Whatever arrives whole says nothing.
  EXPECT_EQ(whole.out, std::string(200000, '\0'));
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(small.out, "hi\n");
  EXPECT_FALSE(small.truncated);
  EXPECT_NE(log.find("Command output cut at 200000 bytes: \"head\" (24 bytes)"), std::string::npos) << log;
  // Only the first word and length are logged, never the "/dev/..." argument.
  EXPECT_EQ(log.find("/dev/"), std::string::npos) << log;
  // Random bytes do not: a frame's worth arrives.
  EXPECT_EQ(random.code, 0);
  EXPECT_GT(random.out.size(), 60000u);
  // The upper bound keeps the kept output within a frame; all of it must also stay below the
  // session's largest message.
  EXPECT_LT(random.out.size(), 65514u);
  EXPECT_TRUE(random.truncated);
  for (auto size : sizes) EXPECT_LE(size, ApiWrox4If::ActiveState::kMaxMessage);
  EXPECT_NE(log.find("Answer cut to fit a frame: " + std::to_string(random.out.size()) +
                     " of 150000 bytes of output: \"head\" (27 bytes)"),
            std::string::npos)
      << log;
}

TEST_F(Active, an_event_too_big_for_a_frame_is_cut_with_a_warning) {
  // Control characters take six bytes each in JSON.
  std::string const data = std::string(30000, '\x01') + std::string(50000, 's');
  SetScriptOutput(data);
  Start();
  ::testing::internal::CaptureStderr();
  auto link = phone->send(qorv::wrox4::cmd_req_msg("sysknot.sh zorp-api set-scan start"),
                          [](std::shared_ptr<qorv::wrox4::cmd_resp_ctx> const&) {});
  PumpUntil([&] { return events.size() == 2; });
  std::string const log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events[0].first, "setScanOutput");
  EXPECT_EQ(events[1].first, "setScanComplete");
  auto const& output = events[0].second;
  EXPECT_EQ(output["truncated"], true);
  std::string const kept = output["stdout"];
  // What is kept is a prefix of the output, not a sample.
  EXPECT_EQ(kept, data.substr(0, kept.size()));
  for (auto size : sizes) EXPECT_LE(size, ApiWrox4If::ActiveState::kMaxMessage);
  EXPECT_NE(log.find("WARN | ApiWrox4If [phone-1]: Event [setScanOutput] cut to fit a frame: " +
                     std::to_string(kept.size()) + " of 80000 bytes of \"stdout\""),
            std::string::npos)
      << log;
}

TEST_F(Active, support_file_chunks_wait_for_the_link_to_drain) {
  // 3 * 0xF000 + 10 is 184330 bytes, which arrive as four dataChunk events.
  std::string const data(3 * 0xF000 + 10, 'Z');
  SetScriptOutput(data);
  Start();
  conn->hold = true;
  Answer answer;
  bool answered = false;
  auto link = phone->send(qorv::wrox4::cmd_req_msg("sysknot.sh zorp-api get-supp-file"),
                          [&](std::shared_ptr<qorv::wrox4::cmd_resp_ctx> const& ctx) { answered = static_cast<bool>(ctx->msg); });
  // The answer and the first two events wait in the link; nothing more is
  // queued until it drains.
  PumpUntil([&] { return conn->to_phone.size() == 3; });
  // Running on a while shows the session really waits: the queue stays at three.
  io->run_for(std::chrono::milliseconds(50));
  io->restart();
  EXPECT_EQ(conn->to_phone.size(), 3u);
  int rounds = 0;
  while (true) {
    Deliver();
    if (events.size() == 6) break;
    // Each drain lets the session queue only what follows, never more than two messages at once.
    conn->Drained();
    PumpUntil([&] { return !conn->to_phone.empty(); });
    EXPECT_LE(conn->to_phone.size(), 2u);  // the last chunk and the end
    ASSERT_LT(++rounds, 10);
  }
  // Three drains follow the first batch before dataTransferComplete arrives.
  EXPECT_EQ(rounds, 3);
  EXPECT_TRUE(answered);
  std::vector<std::string> names;
  std::string joined;
  for (auto const& [name, body] : events) {
    names.push_back(name);
    if (name == "dataChunk") joined += body["data"].get<std::string>();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"commandResult", "dataChunk", "dataChunk", "dataChunk", "dataChunk",
                                             "dataTransferComplete"}));
  // The chunks put together give back the output byte for byte.
  EXPECT_EQ(joined, data);
}

}  // namespace
