/*
 * Serves an authenticated phone's command requests. Each line first passes Refuses. A line that
 * FindSpecialCommand recognizes is answered at once with a session id, and its outcome follows as
 * events; any other line runs in the shell and its exit code and output come back in one answer
 * through RespondCommandResult. Support-file output too big for one event becomes a ChunkRun:
 * SendChunks sends its chunks while the link is idle, and parks the run in waiting_ until
 * OnDrained resumes it. Late callbacks check the alive_ token, either through a weak copy or
 * through TieHandler, so they do nothing once the state is gone.
 */
#include "api/api_active.h"

#include <zlib.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api/output_text.h"
#include "api/shell_line.h"
#include "process/setup_status.h"
#include "qorv/log.h"
#include "qorv/tie.h"

namespace qorv {
namespace {

using Kind = SpecialCommand::Kind;

// Room the header part of an event takes besides the event's name: type,
// timestamp, a fresh id, and both parts' 8-byte headers.
constexpr std::size_t kEventOverhead = 16 + 160;
// The same for an answer, besides the request's own id.
constexpr std::size_t kAnswerOverhead = 16 + 160;

// The marker is what FindSpecialCommand looks for in a line; for the support file it must equal
// the whole line.
struct KindTexts {
  char const* marker;
  char const* verb;     // in log lines and error events
  char const* capital;  // in the immediate answer and the completion event
  char const* event;    // prefix of the event names
};

// Indexed by the enum's value, so the rows must stay in the order Upgrade, SetScan, ApplyConfig,
// SupportFile. The support-file row leaves the other texts empty because its answer, logs and
// events never use them.
KindTexts const& Texts(Kind kind) {
  static KindTexts const texts[] = {
      {"sysknot.sh upgrade", "upgrade", "Upgrade", "upgrade"},
      {"sysknot.sh zorp-api set-scan start", "set-scan", "Set-scan", "setScan"},
      {"sysknot.sh apply-config", "apply-config", "Apply-config", "applyConfig"},
      {"sysknot.sh zorp-api get-supp-file", "", "", ""},
  };
  return texts[static_cast<int>(kind)];
}

// Trailing blanks go first, so "sysknot.sh upgrade  " becomes "sysknot.sh upgrade &". A line
// already ending in '&' is kept as it is.
std::string BackgroundForm(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty() || text.back() != '&') text += " &";
  return text;
}

// Compact, with non-ASCII left as UTF-8; invalid UTF-8 is replaced instead of making the dump
// throw.
std::string Dump(nlohmann::json const& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text's bytes are copied into a payload tagged as JSON.
wrox4_utils::payload JsonPayload(std::string const& text) {
  auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
  return wrox4_utils::payload(std::vector<std::uint8_t>(bytes, bytes + text.size()), wrox4_utils::payload::format::json);
}

// A "dataChunk" event's document as Dump writes it, made without the
// document: the chunk's text is most of a support file's way out, and the
// JSON writer would copy it twice and examine each byte as UTF-8 again.
std::string DataChunkText(std::string const& id, std::size_t index, std::size_t total, std::string const& data,
                          std::size_t from, std::size_t size) {
  // Members are written in key order, the order nlohmann::json's default objects use, so the text
  // matches a dump of the equivalent document.
  std::string text = "{\"chunkIndex\":" + std::to_string(index) + ",\"chunkSize\":" + std::to_string(size) +
                     ",\"data\":";
  AppendJsonString(text, data, from, size);
  // totalSize is the whole text's size, not the chunk's; the id goes through Dump so it is escaped
  // like any other string.
  text += std::string(",\"isLast\":") + (index + 1 == total ? "true" : "false") + ",\"sessionId\":" +
          Dump(nlohmann::json(id)) + ",\"totalChunks\":" + std::to_string(total) +
          ",\"totalSize\":" + std::to_string(data.size()) + "}";
  return text;
}

// Compresses the first n bytes at the default level. On failure it returns the worst-case bound,
// which makes the caller cut more rather than less.
std::size_t CompressedSize(std::string const& data, std::size_t n) {
  uLongf size = compressBound(n);
  std::vector<Bytef> buffer(size);
  if (compress2(buffer.data(), &size, reinterpret_cast<Bytef const*>(data.data()), n, Z_DEFAULT_COMPRESSION) !=
      Z_OK) {
    return compressBound(n);
  }
  return size;
}

// The longest prefix of `out` whose compressed form fits `budget`.
std::size_t FitCompressed(std::string const& out, std::size_t budget) {
  // Even incompressible output fits the budget, so nothing is cut and nothing needs compressing.
  if (compressBound(out.size()) <= budget) return out.size();
  std::size_t n = out.size();
  std::size_t size = CompressedSize(out, n);
  // Cut in proportion to the overshoot; a few rounds settle it.
  for (int round = 0; round < 12 && size > budget; ++round) {
    // For example, n = 100000, budget = 60000 and size = 80000 give 73500; the 0.98 aims a little
    // low because compressed size does not scale exactly with input.
    std::size_t const next = static_cast<std::size_t>(static_cast<double>(n) * budget / size * 0.98);
    // If truncation leaves the estimate no smaller, one byte is taken off instead.
    n = next < n ? next : n - 1;
    size = CompressedSize(out, n);
  }
  // A prefix that fits after these rounds is returned, even if a slightly longer one would also
  // fit.
  if (size <= budget) return n;
  // Whatever the data, this much always fits.
  while (n > 0 && compressBound(n) > budget) n -= std::min<std::size_t>(n, compressBound(n) - budget);
  return n;
}

}  // namespace

// The three background kinds match a marker anywhere in the line, checked in this order, so a line
// holding both the upgrade and apply-config markers counts as an upgrade. The support file matches
// only the exact line and runs unchanged, so its output comes back.
std::optional<SpecialCommand> FindSpecialCommand(std::string const& text) {
  for (Kind kind : {Kind::Upgrade, Kind::SetScan, Kind::ApplyConfig}) {
    if (text.find(Texts(kind).marker) != std::string::npos) return SpecialCommand{kind, BackgroundForm(text)};
  }
  if (text == Texts(Kind::SupportFile).marker) return SpecialCommand{Kind::SupportFile, text};
  return std::nullopt;
}

// `last` holds the previous id. Up to 8 draws are made while the new id equals it, so two calls in
// the same millisecond normally still differ.
std::string MakeSessionId() {
  static std::string last;
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string id;
  for (int i = 0; i < 8 && (id.empty() || id == last); ++i) {
    id = "session_" + std::to_string(ms) + "_" + std::to_string(std::rand() % 10000);
  }
  last = id;
  return id;
}

// regex_match needs the whole text to match, not just a part of it. The pointer says which
// expression matched; an empty list gives nullptr.
std::regex const* MatchesAny(std::list<std::regex> const& list, std::string const& text) {
  for (auto const& expression : list) {
    if (std::regex_match(text, expression)) return &expression;
  }
  return nullptr;
}

// The limit counts input bytes, so escapes can make the output longer. A backslash is escaped as
// well, so "a\b" logs as a\x5cb. A 100-byte text with max 64 keeps 64 bytes followed by "... (100
// bytes)".
std::string ShortText(std::string const& text, std::size_t max) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < max; ++i) {
    auto const c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += {'\\', 'x', digits[c >> 4], digits[c & 15]};
    }
  }
  if (text.size() > max) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// For example, "WIFI_PSK=secret set" logs as "WIFI_PSK=" (19 bytes).
std::string CommandForLog(std::string const& text) {
  constexpr std::size_t kMaxWord = 32;
  auto const ends_word = [](unsigned char c) {
    return c <= ' ' || c == 0x7F || std::string_view(";&|<>()$`'\"\\=#").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
  };
  // A line of blanks only makes find_first_not_of return npos; the min clamps it to the size, so
  // the word is empty.
  std::size_t const begin = std::min(text.find_first_not_of(" \t"), text.size());
  std::size_t end = begin;
  while (end < text.size() && end - begin < kMaxWord && !ends_word(text[end])) ++end;
  // The word is marked as cut only when all 32 bytes were taken and the next byte would still
  // continue it.
  bool const cut = end - begin == kMaxWord && end < text.size() && !ends_word(text[end]);
  // An assignment shows as its name: the value is what may be secret.
  if (!cut && end < text.size() && text[end] == '=') ++end;
  return "\"" + ShortText(text.substr(begin, end - begin)) + (cut ? "..." : "") + "\" (" +
         std::to_string(text.size()) + " bytes)";
}

// ---- answers ----

void RespondCommandResult(ApiWrox4If& owner, std::shared_ptr<wrox4::cmd_exchange_ctx> const& ctx, int code,
                          std::string out) {
  // A live exchange means a live engine, and the engine is the session's.
  if (ctx->expired()) return;
  // The size before any cut, for the log line.
  std::size_t const total = out.size();
  std::size_t const limit = owner.GetCommands().output_limit;
  bool truncated = false;
  // The first cut is the session's output limit.
  if (out.size() > limit) {
    truncated = true;
    out.resize(limit);
    Log::Warn() << owner.LogPrefix() << "Command output cut at " << limit
                << " bytes: " << CommandForLog(ctx->msg.command) << std::endl;
  }
  // The answer also carries the request's id, so its escaped size counts against the frame. With a
  // 40-byte id the budget is 65514 - 176 - 40 = 65298; an id that fills the frame alone leaves 0.
  std::size_t const id_size = EscapedSize(ValidUtf8(ctx->id));
  std::size_t const budget =
      ApiWrox4If::ActiveState::kMaxMessage > kAnswerOverhead + id_size
          ? ApiWrox4If::ActiveState::kMaxMessage - kAnswerOverhead - id_size
          : 0;
  // The choice rests on the output after the limit cut. Above 256 bytes the body goes compressed,
  // so the budget applies to its compressed size; otherwise bytes are cut directly.
  bool const compressed = out.size() > ApiWrox4If::ActiveState::kCompressAbove;
  std::size_t const keep = compressed ? FitCompressed(out, budget) : std::min(out.size(), budget);
  if (keep < out.size()) {
    Log::Warn() << owner.LogPrefix() << "Answer cut to fit a frame: " << keep << " of " << total
                << " bytes of output: " << CommandForLog(ctx->msg.command) << std::endl;
    out.resize(keep);
    truncated = true;
  }
  // The exit code and the output are the command's; the phone tells a cut
  // from the header, as it does from the events' "truncated".
  wrox4::cmd_resp_msg answer(code, out);
  answer.truncated = truncated;
  // The compression here follows the same decision that chose how to fit the output.
  ctx->respond(answer, {},
               compressed ? wrox4::optional_compression(wrox4::compression::zlib_default)
                          : wrox4::optional_compression());
}

// ---- the state ----

struct ApiWrox4If::ActiveState::ChunkRun {
  std::string id;
  std::string data;
  // Cumulative end offsets: chunk i spans from ends[i-1] (0 for the first) to ends[i].
  std::vector<std::size_t> ends;
  // The index of the next chunk to send; it survives the pauses while the run waits in waiting_.
  std::size_t next = 0;
};

ApiWrox4If::ActiveState::ActiveState(ApiWrox4If& owner) : State(owner) {
  // The destructor reports the phone inactive again, so each state reports active once and
  // inactive once.
  setup_status::PhoneActive(LogPrefix());
  // Every command request of the engine reaches OnCommand while this state lives.
  command_link_ = owner_.Engine().set_cmd_req_handler(
      [this](std::shared_ptr<wrox4::cmd_exchange_ctx> const& ctx) { OnCommand(ctx); });
  // The drain notice is posted to the loop and tied to alive_, so a drain after the state ends
  // does nothing.
  drained_link_ = owner_.GetConnection().OnDrained([this] {
    // Not from inside the link's sending.
    asio::post(*owner_.GetIo(), TieHandler([this] { OnDrained(); }, alive_));
  });
}

ApiWrox4If::ActiveState::~ActiveState() {
  // Completions that come after this point find the state gone, the
  // cancelled queued ones included.
  alive_.reset();
  waiting_.clear();
  drained_link_ = Link();
  owner_.Processes().KillAll();
  // Another phone may still be active on another link: "disconnected" only
  // once none is.
  setup_status::PhoneInactive(LogPrefix());
  command_link_.release();
}

// With both lists empty nothing is refused, not even long or compound lines. Otherwise the checks
// run as length, shell hazard, allow list, then block list. The block list applies even to lines
// the allow list accepts: with allow "ls.*" and block "ls /root", "ls /root" is refused.
bool ApiWrox4If::ActiveState::Refuses(std::string const& text, std::string const& sent) const {
  auto const& commands = owner_.GetCommands();
  if (commands.allow.empty() && commands.block.empty()) return false;
  // The reason and the command word only: the rest of a line can hold a
  // secret.
  if (text.size() > kMaxCheckedCommand) {
    Log::Warn() << LogPrefix() << "Command refused, too long to check: " << CommandForLog(sent) << std::endl;
    return true;
  }
  // The lists see text; the shell could see more than one command in it.
  if (auto const hazard = ShellHazard(text)) {
    Log::Warn() << LogPrefix() << "Command refused, not one plain command to the shell (" << *hazard
                << "): " << CommandForLog(sent) << std::endl;
    return true;
  }
  if (!commands.allow.empty() && !MatchesAny(commands.allow, text)) {
    Log::Warn() << LogPrefix() << "Command refused, not in the allow list: " << CommandForLog(sent) << std::endl;
    return true;
  }
  if (MatchesAny(commands.block, text)) {
    Log::Warn() << LogPrefix() << "Command refused by the block list: " << CommandForLog(sent) << std::endl;
    return true;
  }
  return false;
}

void ApiWrox4If::ActiveState::OnCommand(std::shared_ptr<wrox4::cmd_exchange_ctx> const& ctx) {
  // The line end is stripped before the check and the run; the raw line is only used for the log.
  std::string const text = WithoutLineEnd(ctx->msg.command);
  if (Refuses(text, ctx->msg.command)) {
    // A refusal looks like a failed command: exit code 1 and no output.
    ctx->respond(wrox4::cmd_resp_msg(1, ""));
    return;
  }
  if (auto special = FindSpecialCommand(text)) {
    RunSpecial(ctx, *special);
    return;
  }
  ApiWrox4If* owner = &owner_;
  // The callback captures the owner and the exchange but not the state, so the answer still goes
  // out after the state ends; RespondCommandResult checks the exchange instead.
  owner_.Processes().Execute(text, [owner, ctx](int code, std::string const& out, std::string const&) {
    RespondCommandResult(*owner, ctx, code, out);
  });
}

void ApiWrox4If::ActiveState::RunSpecial(std::shared_ptr<wrox4::cmd_exchange_ctx> const& ctx,
                                         SpecialCommand const& special) {
  std::string const id = MakeSessionId();
  bool const support = special.kind == Kind::SupportFile;
  std::string const message = support ? "Command is being executed, results will be sent via events"
                                      : std::string(Texts(special.kind).capital) +
                                            " command is being executed in background";
  // The answer goes before the launch, so the phone knows the session id before any event names
  // it.
  ctx->respond(wrox4::cmd_resp_msg(0, Dump({{"status", "processing"}, {"sessionId", id}, {"message", message}})));
  // The callback captures `this` but uses it only while this weak copy is unexpired.
  std::weak_ptr<int> const alive = alive_;
  Kind const kind = special.kind;
  owner_.Processes().Execute(special.line, [this, alive, kind, id](int code, std::string const& out,
                                                                   std::string const& err) {
    if (alive.expired()) {
      if (kind != Kind::SupportFile) {
        Log::Info() << "Connection closed during " << Texts(kind).verb << " launch for session: " << id << std::endl;
      }
      return;
    }
    if (kind == Kind::SupportFile) {
      OnSupportFileDone(id, code, out, err);
    } else {
      OnBackgroundDone(kind, id, code, out, err);
    }
  });
}

// Events are named from the kind's prefix, such as "setScanError" or "applyConfigOutput". The code
// is that of the backgrounded line, so it reflects the launch, not the command's own end.
void ApiWrox4If::ActiveState::OnBackgroundDone(Kind kind, std::string const& id, int code, std::string const& out,
                                               std::string const& err) {
  KindTexts const& texts = Texts(kind);
  std::string const failed = std::string("Failed to launch ") + texts.verb + " command: ";
  if (code != 0) {
    Log::Warn() << failed << ShortText(err, 256) << std::endl;
    SendEvent(std::string(texts.event) + "Error",
              {{"sessionId", id}, {"status", "error"}, {"message", failed + ValidUtf8(err)}});
    return;
  }
  Log::Info() << texts.capital << " command launched successfully, session: " << id << std::endl;
  if (!out.empty()) {
    std::size_t const limit = owner_.GetCommands().output_limit;
    nlohmann::json output = {{"sessionId", id},
                             {"status", "output"},
                             {"stdout", ValidUtf8(out.substr(0, limit))},
                             {"message", "Command output received"}};
    if (out.size() > limit) {
      Log::Warn() << LogPrefix() << texts.capital << " output cut at " << limit << " bytes, session: " << id
                  << std::endl;
      // The event says it was cut, besides the WARNING.
      output["truncated"] = true;
    }
    SendEvent(std::string(texts.event) + "Output", std::move(output));
  }
  // An upgrade gets no "Complete" event; the other two kinds do.
  if (kind == Kind::Upgrade) return;
  SendEvent(std::string(texts.event) + "Complete", {{"sessionId", id},
                                                    {"status", "completed"},
                                                    {"exitCode", code},
                                                    {"message", std::string(texts.capital) + " command completed"}});
}

void ApiWrox4If::ActiveState::OnSupportFileDone(std::string const& id, int code, std::string const& out,
                                                std::string const& err) {
  std::size_t const limit = owner_.GetCommands().output_limit;
  bool const cut = out.size() > limit;
  // Success needs a zero exit code, output within the limit, and stderr without the message of a
  // missing support archive.
  bool const ok = code == 0 && !cut && err.find("base64: /tmp/support.tgz: No such file or directory") == std::string::npos;
  if (!ok) {
    // The error text is the limit message when the output was cut, otherwise stderr, or stdout
    // when stderr is empty.
    std::string error = cut ? "Output larger than " + std::to_string(limit) + " bytes" : err.empty() ? out : err;
    if (cut) Log::Warn() << LogPrefix() << "Support file larger than " << limit << " bytes, session: " << id << std::endl;
    SendEvent("commandError", {{"sessionId", id},
                               {"status", "error"},
                               {"exitCode", code},
                               {"error", ValidUtf8(error)},
                               {"message", "Command execution failed"}});
    return;
  }
  std::string data = ValidUtf8(out);
  // One event when it fits a frame as it stands.
  nlohmann::json small = {{"sessionId", id}, {"status", "completed"}, {"dataSize", data.size()},
                          {"data", data},    {"chunked", false}};
  // kSingleResultMax is 63488 bytes. The dump must also leave room for the event's header within
  // 65514 bytes.
  if (data.size() <= kSingleResultMax && Dump(small).size() + kEventOverhead + 16 <= kMaxMessage) {
    SendEvent("commandResult", std::move(small));
    return;
  }
  SendEvent("commandResult", {{"sessionId", id},
                              {"status", "sending"},
                              {"totalSize", data.size()},
                              {"chunked", true},
                              {"message", "Large data will be sent in chunks"}});
  auto run = std::make_shared<ChunkRun>();
  run->id = id;
  // The dataChunk members besides "data" take well under 256 bytes.
  run->ends = ChunkEnds(data, kChunkSize, kMaxMessage - kEventOverhead - 16 - 256);
  run->data = std::move(data);
  SendChunks(run);
}

// Each pass sends one chunk. While the link is still sending, the run waits in waiting_ until
// OnDrained calls this again, and `next` carries its place.
void ApiWrox4If::ActiveState::SendChunks(std::shared_ptr<ChunkRun> const& run) {
  std::size_t const total = run->ends.size();
  while (run->next < total) {
    if (alive_ == nullptr) return;
    std::size_t const i = run->next++;
    std::size_t const from = i == 0 ? 0 : run->ends[i - 1];
    std::size_t const size = run->ends[i] - from;
    std::string text = DataChunkText(run->id, i, total, run->data, from, size);
    // The budget is 65514 - 176 - 9 = 65329 bytes for the text.
    if (text.size() <= kMaxMessage - kEventOverhead - std::strlen("dataChunk")) {
      owner_.Engine().send(wrox4::event_msg("dataChunk", JsonPayload(text)));
    } else {
      // Not with the chunk sizes chosen; the document's way cuts it to fit.
      SendEvent("dataChunk", {{"sessionId", run->id},
                              {"chunkIndex", i},
                              {"totalChunks", total},
                              {"chunkSize", size},
                              {"totalSize", run->data.size()},
                              {"data", run->data.substr(from, size)},
                              {"isLast", i + 1 == total}});
    }
    // The next chunk goes once the link has sent this one.
    if (run->next < total && alive_ != nullptr && owner_.GetConnection().IsSending()) {
      waiting_.push_back(run);
      return;
    }
  }
  // The completion event follows the last chunk only while the state lives.
  if (alive_ == nullptr) return;
  SendEvent("dataTransferComplete",
            {{"sessionId", run->id}, {"status", "completed"}, {"totalChunks", total}, {"totalSize", run->data.size()}});
}

void ApiWrox4If::ActiveState::OnDrained() {
  std::deque<std::shared_ptr<ChunkRun>> runs;
  // Swapping takes every waiting run now; a run that parks again during this call lands in the
  // fresh queue and waits for the next drain.
  runs.swap(waiting_);
  for (auto const& run : runs) {
    if (alive_ == nullptr) return;
    SendChunks(run);
  }
}

void ApiWrox4If::ActiveState::SendEvent(std::string const& name, nlohmann::json document) {
  if (alive_ == nullptr) return;
  std::string text = Dump(document);
  // For "commandError" the budget is 65514 - 176 - 12 = 65326 bytes.
  std::size_t const budget = kMaxMessage - kEventOverhead - name.size();
  if (text.size() > budget) {
    // Cut the longest text to fit, and say so.
    std::string key;
    std::size_t longest = 0;
    for (auto const& [k, v] : document.items()) {
      // With >=, a tie goes to the later key in iteration order.
      if (v.is_string() && v.get_ref<std::string const&>().size() >= longest) {
        key = k;
        longest = v.get_ref<std::string const&>().size();
      }
    }
    // A document with no string member is sent as it is.
    if (!key.empty()) {
      std::string value = document[key].get<std::string>();
      std::size_t const rest = text.size() - EscapedSize(value);
      // The 20 spare bytes hold the added "truncated" member.
      std::size_t const room = budget > rest + 20 ? budget - rest - 20 : 0;
      std::size_t const keep = FitPrefix(value, 0, value.size(), room);
      Log::Warn() << LogPrefix() << "Event [" << name << "] cut to fit a frame: " << keep << " of " << value.size()
                  << " bytes of \"" << key << "\"" << std::endl;
      value.resize(keep);
      document[key] = std::move(value);
      document["truncated"] = true;
      text = Dump(document);
    }
  }
  owner_.Engine().send(wrox4::event_msg(name, JsonPayload(text)));
}

}  // namespace qorv
