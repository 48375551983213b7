#pragma once
// The setup session's state after the phone has authenticated: every wrox4
// command request is one shell command line. Ordinary lines are answered
// with their exit code and output once they end; four lines of the
// management script are answered at once with a session id, and their
// outcome follows as events. Leaving the state kills its processes.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "api/api_wrox4_if.h"
#include <nlohmann/json.hpp>

namespace qorv {

// The management script's commands that run in the background.
struct SpecialCommand {
  enum class Kind { Upgrade, SetScan, ApplyConfig, SupportFile };
  Kind kind;
  // The line that runs: the background form for all but the support file.
  std::string line;
};
std::optional<SpecialCommand> FindSpecialCommand(std::string const& text);

// "session_<ms since the epoch>_<0..9999>", never the same twice in a row.
std::string MakeSessionId();

// The first expression of the list that matches the whole text.
std::regex const* MatchesAny(std::list<std::regex> const& list, std::string const& text);

// Outside text for a log line: at most `max` bytes, control characters and
// bytes that are not printable ASCII as \xNN, and the full size when cut.
std::string ShortText(std::string const& text, std::size_t max = 64);

// What a log line may say of a phone's command line: its first word (up to
// a blank, a quote, a shell operator or an '=', at most 32 bytes, escaped as
// by ShortText) and its length, as `"word" (n bytes)`. Its arguments never
// reach the log: they can carry a Wi-Fi passphrase or a token.
std::string CommandForLog(std::string const& text);

class ApiWrox4If::ActiveState : public ApiWrox4If::State {
public:
  static constexpr char const* kName = "Active";
  // The largest wrox4 message one frame of the link carries.
  static constexpr std::size_t kMaxMessage = 65514;
  // Output up to this size is answered with one "commandResult".
  static constexpr std::size_t kSingleResultMax = 0xF800;
  static constexpr std::size_t kChunkSize = 0xF000;
  // Answers whose output is longer are compressed.
  static constexpr std::size_t kCompressAbove = 256;
  // Command lines longer than this are not matched against the lists (the
  // matcher recurses per character) and count as refused.
  static constexpr std::size_t kMaxCheckedCommand = 4096;

  explicit ActiveState(ApiWrox4If& owner);
  ~ActiveState() override;

private:
  struct ChunkRun;

  void OnCommand(std::shared_ptr<wrox4::cmd_exchange_ctx> const& ctx);
  // `text` is checked; `sent`, the line as the phone sent it, is what the
  // log speaks of.
  bool Refuses(std::string const& text, std::string const& sent) const;
  void RunSpecial(std::shared_ptr<wrox4::cmd_exchange_ctx> const& ctx, SpecialCommand const& special);
  void OnBackgroundDone(SpecialCommand::Kind kind, std::string const& id, int code, std::string const& out,
                        std::string const& err);
  void OnSupportFileDone(std::string const& id, int code, std::string const& out, std::string const& err);
  void SendChunks(std::shared_ptr<ChunkRun> const& run);
  void OnDrained();
  void SendEvent(std::string const& name, nlohmann::json document);

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  wrox4_utils::scoped_link command_link_;
  ScopedLink drained_link_;
  // Support-file transfers waiting for the link to drain.
  std::deque<std::shared_ptr<ChunkRun>> waiting_;
};

// The answer to an ordinary command: the exit code and the output, the body
// compressed above 256 bytes. Output beyond the session's limit, or more
// than a frame carries, is cut with a WARNING and the answer's header says
// "truncated": true. Sent while the exchange's engine lives, whether or not
// the state does.
void RespondCommandResult(ApiWrox4If& owner, std::shared_ptr<wrox4::cmd_exchange_ctx> const& ctx, int code,
                          std::string out);

}  // namespace qorv
