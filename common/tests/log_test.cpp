/*
 * Checks the logging front end. It covers level filtering, the line layout written to stderr, how
 * stream records are split and flushed, printf-style calls and their failure, syslog mode, and the
 * parsing and mapping of level names. The fixture puts the shared Logger back to stderr output at
 * Debug around each test, because these settings persist between tests. Output is read back
 * through StderrCapture, which redirects descriptor 2 while a capture is alive.
 */
#include "qorv/log.h"

#include "qorv/log_buffers.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include "stderr_capture.h"

namespace qorv {
namespace {

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    Logger::Instance().SetSyslog(false);
    Logger::Instance().SetLevel(Log::Level::Debug);
  }
  // Resetting again after the test keeps a level or syslog change from leaking into the next test.
  void TearDown() override { SetUp(); }

  static void WriteAllLevels() {
    Log::Error() << "e" << std::endl;
    Log::Warn() << "w" << std::endl;
    Log::Info() << "i" << std::endl;
    Log::Debug() << "d" << std::endl;
  }
};

TEST_F(LogTest, EmitsOnlyLevelsUpToTheConfiguredOne) {
  struct Row {
    Log::Level level;
    char const* expectedLabels;
  } const rows[] = {
      {Log::Level::None, ""},
      {Log::Level::Error, "e"},
      {Log::Level::Warning, "ew"},
      {Log::Level::Info, "ewi"},
      {Log::Level::Debug, "ewid"},
  };
  for (Row const& row : rows) {
    Logger::Instance().SetLevel(row.level);
    StderrCapture capture;
    WriteAllLevels();
    std::string labels;
    std::istringstream lines(capture.Text());
    // Each line ends with its one-letter message, so these last characters spell out the levels
    // that got through, e.g. "ew" at Warning.
    for (std::string line; std::getline(lines, line);) labels += line.substr(line.size() - 1);
    EXPECT_EQ(row.expectedLabels, labels) << Log::LevelToString(row.level);
  }
}

TEST_F(LogTest, WritesTimestampRightAlignedLabelAndTextPerLine) {
  StderrCapture capture;
  WriteAllLevels();
  // Layout: a timestamp with milliseconds, the level label right-aligned to five characters, then
  // the message, each part separated by " | ".
  std::regex const line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \| (ERROR| WARN| INFO|DEBUG) \| [ewid]\n)");
  std::string const text = capture.Text();
  std::vector<std::string> labels;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    // All four lines have the same length, so each match must start at a multiple of it; stray
    // text between lines would break that.
    EXPECT_EQ(0, it->position() % it->length());
    labels.push_back((*it)[1]);
  }
  EXPECT_EQ((std::vector<std::string>{"ERROR", " WARN", " INFO", "DEBUG"}), labels) << text;
}

TEST_F(LogTest, DropsMessageThatIsNeverFlushed) {
  StderrCapture capture;
  // Without std::endl the record is never flushed, and it must be dropped rather than joined to
  // the next record.
  Log::Error() << "never ended";
  Log::Info() << "ended" << std::endl;
  std::string const text = capture.Text();
  EXPECT_EQ(std::string::npos, text.find("never ended"));
  EXPECT_NE(std::string::npos, text.find("ended\n"));
}

TEST_F(LogTest, InnerLineEndsStayInOneRecordAndEachEndlMakesOne) {
  StderrCapture capture;
  // The embedded newline stays inside one record and each std::endl closes one, giving two INFO
  // prefixes.
  Log::Info() << "first\nsecond" << std::endl << "third" << std::endl;
  std::string const text = capture.Text();
  std::regex const prefix(R"( \|  INFO \| )");
  auto const count = std::distance(std::sregex_iterator(text.begin(), text.end(), prefix), std::sregex_iterator());
  EXPECT_EQ(2, count) << text;
  EXPECT_NE(std::string::npos, text.find(" | first\nsecond\n")) << text;
}

TEST_F(LogTest, SyslogModeWritesNothingToStderr) {
  Logger::Instance().SetSyslog(true);
  StderrCapture capture;
  Log::Debug() << "to syslog" << std::endl;
  EXPECT_EQ("", capture.Text());
}

TEST_F(LogTest, PrintfStyleFormatsAtItsLevel) {
  Logger::Instance().SetLevel(Log::Level::Warning);
  StderrCapture capture;
  Log::Warn("port %u of %s", 7390u, "api");
  Log::Info("%s", "suppressed");
  // Error passes the Warning threshold, and "%d%%" with 5 prints "5%".
  Logger::Instance().Error("%d%%", 5);
  std::string const text = capture.Text();
  EXPECT_NE(std::string::npos, text.find(" WARN | port 7390 of api\n")) << text;
  EXPECT_NE(std::string::npos, text.find("ERROR | 5%\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("suppressed"));
}

TEST_F(LogTest, PrintfStyleWithUnformattableArgumentThrows) {
  // A lone surrogate cannot be converted to a multibyte character.
  try {
    // A formatting failure surfaces as runtime_error with a fixed message.
    Log::Error("%lc", static_cast<wint_t>(0xD800));
    FAIL() << "no exception";
  } catch (std::runtime_error const& error) {
    EXPECT_STREQ("Failed to format log", error.what());
  }
}

TEST_F(LogTest, SuppressedPrintfDoesNotFormat) {
  Logger::Instance().SetLevel(Log::Level::Error);
  // Debug is below the Error threshold, so the message is dropped before formatting and the bad
  // argument raises nothing.
  EXPECT_NO_THROW(Log::Debug("%lc", static_cast<wint_t>(0xD800)));
}

TEST(LogLevel, ParsesConfigurationTextsInAnyCase) {
  struct Row {
    char const* text;
    Log::Level level;
  } const rows[] = {
      {"", Log::Level::None},        {"none", Log::Level::None},     {"ERROR", Log::Level::Error},
      {"err", Log::Level::Error},    {"Warning", Log::Level::Warning}, {"WARN", Log::Level::Warning},
      {"iNfO", Log::Level::Info},    {"debug", Log::Level::Debug},   {"DbG", Log::Level::Debug},
  };
  // Matching ignores case and accepts short forms, and an empty text means None.
  for (Row const& row : rows) EXPECT_EQ(row.level, Log::ParseLevel(row.text)) << row.text;
}

TEST(LogLevel, RejectsUnknownTextNamingItAsGiven) {
  // Neither an extra letter nor leading whitespace is tolerated, and the error quotes the input
  // unchanged.
  for (char const* text : {"verbose", "Infos", " INFO"}) {
    try {
      Log::ParseLevel(text);
      FAIL() << text;
    } catch (std::runtime_error const& error) {
      EXPECT_EQ(std::string("Unknown Log level [") + text + "]", error.what());
    }
  }
}

TEST(LogLevel, MapsToTextsPrioritiesAndLabels) {
  Log::Level const levels[] = {Log::Level::Error, Log::Level::Warning, Log::Level::Info, Log::Level::Debug};
  char const* const texts[] = {"ERROR", "WARNING", "INFO", "DEBUG"};
  // These are the standard syslog values LOG_ERR, LOG_WARNING, LOG_INFO and LOG_DEBUG.
  int const priorities[] = {3, 4, 6, 7};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(texts[i], Log::LevelToString(levels[i]));
    EXPECT_EQ(priorities[i], Log::ToSyslogPriority(levels[i]));
    // ToLocLogLevel numbers the same four levels 0 through 3 in order.
    EXPECT_EQ(i, Log::ToLocLogLevel(levels[i]));
  }
  EXPECT_EQ("NONE", Log::LevelToString(Log::Level::None));
}

TEST(NullBufTest, AcceptsAnyAmountOfText) {
  // The stream must stay good after 1600 characters and a flush.
  LogStream stream(std::make_unique<NullBuf>());
  for (int i = 0; i < 100; ++i) stream << "0123456789abcdef";
  stream << std::endl;
  EXPECT_TRUE(stream.good());
}

}  // namespace
}  // namespace qorv
