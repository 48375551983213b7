#pragma once
// Answering an API request: a JSON payload on success, an ApiWrox4IfError
// code with its text (and detail) on refusal.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/request_params.h"
#include "wrox4/contexts.h"

namespace qorv {

// The compact JSON text, tagged as JSON.
void RespondPayload(std::shared_ptr<wrox4::exchange_ctx> const& ctx, nlohmann::json const& payload);
// The payload {} as RespondPayload writes it, without a JSON value to dump.
void RespondEmptyObject(std::shared_ptr<wrox4::exchange_ctx> const& ctx);
// The code's message, ": " and the detail when there is one; payload {}.
void RespondError(std::shared_ptr<wrox4::exchange_ctx> const& ctx, int code, std::string const& detail = "");
void RespondError(std::shared_ptr<wrox4::exchange_ctx> const& ctx, ErrorRecord const& record);
// A failed device-layer call: its API code, detail "<value>: <message>".
void RespondDriverError(std::shared_ptr<wrox4::exchange_ctx> const& ctx, std::error_code const& ec);
// The completion of a device-layer call that answers {} on success.
std::function<void(std::error_code const&)> AnswerEmpty(std::shared_ptr<wrox4::exchange_ctx> const& ctx);

// The request's payload as JSON. A payload of another format is refused
// with 4 "Must be JSON", one nested past the daemon's JSON limit with 5
// "JSON nests deeper than 256 levels"; both give nothing. Invalid JSON text
// throws (the session then ends).
std::optional<nlohmann::json> ReadJsonPayloadOrRefuse(std::shared_ptr<wrox4::exchange_ctx> const& ctx);

}  // namespace qorv
