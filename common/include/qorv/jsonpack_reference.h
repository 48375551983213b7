#pragma once
// Definitions of jsonpack::Reference and jsonpack::UnpackValue for binding
// types beyond the ones instantiated in the library.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "qorv/jsonpack.h"

namespace qorv::jsonpack {

template <typename T>
void UnpackValue(nlohmann::json const& json, T& value) {
  value = json.get<T>();
  if (nlohmann::json(value) != json) {
    throw std::runtime_error("Can't unpack json value [" + json.dump() + "]: Conversion is not invariant");
  }
}

namespace detail {

template <typename T>
void PackReferenced(nlohmann::json& json, T const& value) {
  json = value;
}

template <typename T>
void UnpackReferenced(nlohmann::json const& json, T& value) {
  UnpackValue(json, value);
}

// An empty optional is JSON null, which Object::Pack leaves out.
inline void PackReferenced(nlohmann::json& json, std::optional<std::string> const& value) {
  json = value.has_value() ? nlohmann::json(*value) : nlohmann::json();
}

inline void UnpackReferenced(nlohmann::json const& json, std::optional<std::string>& value) {
  if (json.is_null()) {
    value.reset();
    return;
  }
  std::string text;
  UnpackValue(json, text);
  value = std::move(text);
}

}  // namespace detail

template <typename T>
void Reference<T>::DoPack(nlohmann::json& json) const {
  detail::PackReferenced(json, *value_);
}

template <typename T>
void Reference<T>::DoUnpack(nlohmann::json const& json) {
  detail::UnpackReferenced(json, *value_);
}

}  // namespace qorv::jsonpack
