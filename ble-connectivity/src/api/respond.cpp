/*
 * Turns a request's outcome into the one answer its exchange context sends: success payloads go
 * out tagged as JSON, refusals as a code with ApiErrorText's message and an empty object payload.
 * The ErrorRecord and std::error_code forms of RespondError both end in the integer form, so all
 * refusals share one path. ReadJsonPayloadOrRefuse answers the two payload refusals before a
 * handler reads anything; when it gives nothing the caller must simply return.
 */
#include "api/respond.h"

#include "api/api_error.h"
#include "qorv/jsonpack.h"
#include "wrox4/messages.h"

namespace qorv {

void RespondPayload(std::shared_ptr<wrox4::exchange_ctx> const& ctx, nlohmann::json const& payload) {
  ctx->respond(wrox4::resp_msg(wrox4_utils::payload(payload)));
}

void RespondEmptyObject(std::shared_ptr<wrox4::exchange_ctx> const& ctx) {
  ctx->respond(wrox4::resp_msg(
      wrox4_utils::payload(std::vector<std::uint8_t>{'{', '}'}, wrox4_utils::payload::format::json)));
}

void RespondError(std::shared_ptr<wrox4::exchange_ctx> const& ctx, int code, std::string const& detail) {
  ctx->respond(wrox4::resp_msg(code, ApiErrorText(code, detail), wrox4_utils::payload(nlohmann::json::object())));
}

void RespondError(std::shared_ptr<wrox4::exchange_ctx> const& ctx, ErrorRecord const& record) {
  RespondError(ctx, record.GetCode(), record.GetDetail());
}

void RespondDriverError(std::shared_ptr<wrox4::exchange_ctx> const& ctx, std::error_code const& ec) {
  RespondError(ctx, ToApiErrorCode(ec), std::to_string(ec.value()) + ": " + ec.message());
}

std::function<void(std::error_code const&)> AnswerEmpty(std::shared_ptr<wrox4::exchange_ctx> const& ctx) {
  // The lambda keeps its own copy of the shared context, so the context stays alive until the
  // device layer completes; each completion answers once, as error or as {}.
  return [ctx](std::error_code const& ec) {
    if (ec) return RespondDriverError(ctx, ec);
    RespondEmptyObject(ctx);
  };
}

std::optional<nlohmann::json> ReadJsonPayloadOrRefuse(std::shared_ptr<wrox4::exchange_ctx> const& ctx) {
  if (ctx->msg.payload.get_format() != wrox4_utils::payload::format::json) {
    RespondError(ctx, static_cast<int>(ApiWrox4IfError::UnexpectedBodyType), "Must be JSON");
    return std::nullopt;
  }
  // Format is checked first, so only JSON-tagged data is parsed; exceptions other than TooDeep
  // pass on to the caller.
  try {
    return ParseJsonPayload(ctx->msg.payload.get_data());
  } catch (jsonpack::TooDeep const& e) {
    // Well-formed but deeper than anything the daemon keeps or answers: a
    // refusal, and the session goes on.
    RespondError(ctx, static_cast<int>(ApiWrox4IfError::InvalidPayload), e.what());
    return std::nullopt;
  }
}

}  // namespace qorv
