#pragma once
// Reading the daemon's replies so that every completion runs exactly once: a
// reply that lacks a required key, or holds one of the wrong type, completes
// its callback with the library's internal failure instead of throwing out
// of the reply handler and leaving the callback uncalled.

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>

#include "bt_ctrl_impl.h"
#include "json_codec.h"

namespace qorv::tavric::impl {

// `key` of `body`; throws std::runtime_error when it is missing.
inline nlohmann::json const& Required(nlohmann::json const& body, char const* key) {
  if (!body.is_object()) throw std::runtime_error(std::string("no object holding [") + key + "]");
  auto const found = body.find(key);
  if (found == body.end()) throw std::runtime_error(std::string("missing [") + key + "]");
  return *found;
}

// A required unsigned number, cut to T as the daemon's handles are.
template <class T>
T Unsigned(nlohmann::json const& body, char const* key) {
  nlohmann::json const& value = Required(body, key);
  if (!value.is_number_unsigned()) throw std::runtime_error(std::string("bad type of [") + key + "]");
  return static_cast<T>(value.get<std::uint64_t>());
}

// A required integer that must fit T.
template <class T>
T Signed(nlohmann::json const& body, char const* key) {
  nlohmann::json const& value = Required(body, key);
  if (!value.is_number_integer()) throw std::runtime_error(std::string("bad type of [") + key + "]");
  if (value.is_number_unsigned()) {
    auto const number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      throw std::runtime_error(std::string("out of range [") + key + "]");
    return static_cast<T>(number);
  }
  auto const number = value.get<std::int64_t>();
  if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max())
    throw std::runtime_error(std::string("out of range [") + key + "]");
  return static_cast<T>(number);
}

// A required number of any JSON kind that must be a whole value of T: a
// daemon's limit that does not fit is refused, never wrapped round.
template <class T>
T Number(nlohmann::json const& body, char const* key) {
  nlohmann::json const& value = Required(body, key);
  if (value.is_number_integer()) return Signed<T>(body, key);
  if (!value.is_number()) throw std::runtime_error(std::string("bad type of [") + key + "]");
  double const number = value.get<double>();
  if (!(number >= static_cast<double>(std::numeric_limits<T>::min()) &&
        number < static_cast<double>(std::numeric_limits<T>::max()) + 1.0) ||
      number != std::trunc(number))
    throw std::runtime_error(std::string("out of range [") + key + "]");
  return static_cast<T>(number);
}

inline std::string Text(nlohmann::json const& body, char const* key) {
  nlohmann::json const& value = Required(body, key);
  if (!value.is_string()) throw std::runtime_error(std::string("bad type of [") + key + "]");
  return value.get<std::string>();
}

inline bool Flag(nlohmann::json const& body, char const* key) {
  nlohmann::json const& value = Required(body, key);
  if (!value.is_boolean()) throw std::runtime_error(std::string("bad type of [") + key + "]");
  return value.get<bool>();
}

// The four connection parameters: minimum and maximum interval, latency,
// timeout.
inline std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t> ToConnParams(nlohmann::json const& body) {
  return {Unsigned<std::uint16_t>(body, "intervalMin"), Unsigned<std::uint16_t>(body, "intervalMax"),
          Unsigned<std::uint16_t>(body, "latency"), Unsigned<std::uint16_t>(body, "timeout")};
}

// The reply's error code; without one, `read` runs on the body, and anything
// it throws (a missing or mistyped key, an unknown text, a body that is not
// JSON) gives error::bt_ctrl::internal_failure.
template <class Read>
std::error_code ReadReply(wrox4::resp_ctx const& reply, Read&& read) {
  if (std::error_code const e = bt_ctrl::to_error_code(reply)) return e;
  try {
    read(Body(reply));
  } catch (std::exception const&) {
    return error::bt_ctrl::internal_failure;
  }
  return {};
}

}  // namespace qorv::tavric::impl
