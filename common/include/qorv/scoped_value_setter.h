#pragma once
// Sets a variable for as long as any owner holds the setter, then restores the
// previous value (also while unwinding). Share it through a shared pointer to
// keep the value set across asynchronous steps.

#include <utility>

namespace qorv {

template <typename T>
class ScopedValueSetter {
public:
  ScopedValueSetter(T& variable, T value) : variable_(variable), saved_(variable) {
    variable_ = std::move(value);
  }
  ~ScopedValueSetter() { variable_ = std::move(saved_); }

  ScopedValueSetter(ScopedValueSetter const&) = delete;
  ScopedValueSetter& operator=(ScopedValueSetter const&) = delete;

private:
  T& variable_;
  T saved_;
};

}  // namespace qorv
