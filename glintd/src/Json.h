// JSON helpers shared by the command server, the dispatcher and the client.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// Compact, keys in ascending order, non-ASCII as UTF-8 bytes; nullopt when a
// text is not valid UTF-8.
std::optional<std::string> DumpJson(const nlohmann::json& value);
// The library's parser without comments; on failure two Error lines under tag.
std::optional<nlohmann::json> ParseJson(const std::string& text, const std::string& tag);
// Reads a string member into out (which callers pass empty); true when out
// changed.
bool GetJsonString(std::string& out, const nlohmann::json& value, const std::string& key);
std::string ErrorReply(const std::string& message);
