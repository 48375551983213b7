#pragma once
// Joins several completions into one: every operation taking part holds a
// shared pointer to the Waiter, any of them may set the result (the last one
// set wins), and the handler is called exactly once, with that result, when
// the last holder lets go.

#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qorv {

template <typename F>
class Waiter {
public:
  template <typename... Result>
  static std::shared_ptr<Waiter> Create(F handler, Result&&... initial) {
    std::shared_ptr<Waiter> waiter(new Waiter(std::move(handler)));
    waiter->SetResult(std::forward<Result>(initial)...);
    return waiter;
  }

  template <typename... Result>
  void SetResult(Result&&... result) {
    if (!handler_) return;
    final_ = [handler = handler_,
              values = std::make_tuple(std::decay_t<Result>(std::forward<Result>(result))...)]() {
      std::apply(handler, values);
    };
  }

  Waiter(Waiter const&) = delete;
  Waiter& operator=(Waiter const&) = delete;

  // An exception from the handler cannot leave a destructor: it ends the
  // process.
  ~Waiter() {
    std::function<void()> call = std::move(final_);
    final_ = nullptr;
    if (call) {
      try {
        call();
      } catch (...) {
        std::terminate();
      }
    }
  }

private:
  explicit Waiter(F handler) : handler_(std::move(handler)) {}

  F handler_;
  std::function<void()> final_;
};

}  // namespace qorv
