/*
 * Wraps nlohmann::json calls so that parse and dump failures become nullopt or false, with log
 * lines, instead of exceptions. Also builds the error reply that the command server sends.
 */
#include "Json.h"

#include "Log.h"

std::optional<std::string> DumpJson(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::type_error&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> ParseJson(const std::string& text, const std::string& tag) {
    try {
        // The third argument makes a parse error throw, so it is caught below, and the fourth
        // refuses comments rather than skipping them.
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        LogError(tag) << text;
        LogError(tag) << e.what();
        return std::nullopt;
    }
}

bool GetJsonString(std::string& out, const nlohmann::json& value, const std::string& key) {
    if (!value.is_object() || !value.contains(key)) {
        LogInfo("Json") << ("'" + key + "'") << "not found";
        return false;
    }
    const nlohmann::json& member = value.at(key);
    const std::string before = out;
    if (member.is_null()) {
        LogTrace("Json") << ("'" + key + "'") << "value is null";
        out.clear();
    } else {
        try {
            out = member.get<std::string>();
        } catch (const nlohmann::json::type_error& e) {
            LogError("Json") << ("'" + key + "'") << e.what();
            return false;
        }
    }
    // A member equal to what out already held reports false, and so does a null when out was
    // already empty.
    return out != before;
}

std::string ErrorReply(const std::string& message) {
    return nlohmann::json{{"error", message}, {"status", "error"}}.dump();
}
