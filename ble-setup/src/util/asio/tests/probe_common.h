#pragma once
// What the probe's command sets share: the output line and the error
// object written in it.

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace probe {

// Every line carries the probe's monotonic time in milliseconds ("t"), so
// that tests measure intervals where they happen, not where they are read.
inline void Emit(nlohmann::json line) {
  line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  std::cout << line.dump() << std::endl;
}

inline nlohmann::json ErrorJson(std::error_code const& e) {
  return nlohmann::json{
      {"category", e ? e.category().name() : ""}, {"value", e.value()}, {"message", e ? e.message() : ""}};
}

}  // namespace probe
