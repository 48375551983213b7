#pragma once
// Callbacks tied to the lifetime of objects: a tied callback runs only while
// every object it is tied to is alive, and stays silent for good once one of
// them has gone. Used to keep asynchronous completions from reaching owners
// that no longer exist.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qorv {

template <typename... A>
struct TypeList {};

// Return type, argument list and std::function type of a callable (a function
// object, function or member function; references and cv are ignored).
template <typename F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <typename F>
struct CallableTraits<F&> : CallableTraits<std::decay_t<F>> {};
template <typename F>
struct CallableTraits<F&&> : CallableTraits<std::decay_t<F>> {};
template <typename F>
struct CallableTraits<F const> : CallableTraits<F> {};

template <typename R, typename... A>
struct CallableTraits<R(A...)> {
  using ReturnType = R;
  using Arguments = TypeList<A...>;
  using Function = std::function<R(A...)>;
};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...)> : CallableTraits<R(A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R(A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R(A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) noexcept> : CallableTraits<R(A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const noexcept> : CallableTraits<R(A...)> {};

// Weak references to the tied objects with a latched expired flag: the first
// expiry seen is remembered even if the memory is later reused.
class SharedPtrTracker {
public:
  SharedPtrTracker() = default;
  template <typename... Ties>
  explicit SharedPtrTracker(Ties const&... ties) {
    refs_.reserve(sizeof...(ties));
    (Add(ties), ...);
  }

  template <typename T>
  void Add(std::shared_ptr<T> const& tie) { refs_.emplace_back(tie); }
  template <typename T>
  void Add(std::weak_ptr<T> const& tie) { refs_.emplace_back(tie); }

  bool IsExpired() const {
    if (!expired_) {
      for (auto const& ref : refs_) {
        if (ref.expired()) {
          expired_ = true;
          break;
        }
      }
    }
    return expired_;
  }
  bool IsAlive() const { return !IsExpired(); }

private:
  mutable bool expired_ = false;
  std::vector<std::weak_ptr<void>> refs_;
};

namespace tiedetail {

template <typename F, typename... A>
std::function<void(A...)> MakeTied(F&& f, SharedPtrTracker tracker, TypeList<A...>) {
  return [f = std::forward<F>(f), tracker = std::move(tracker)](A... args) mutable {
    if (tracker.IsAlive()) f(std::forward<A>(args)...);
  };
}

}  // namespace tiedetail

// `f` wrapped so that it runs only while every tie (shared or weak pointer)
// is alive.
template <typename F, typename... Ties,
          typename = std::enable_if_t<std::is_void_v<typename CallableTraits<F>::ReturnType>>>
typename CallableTraits<F>::Function TieHandler(F&& f, Ties const&... ties) {
  return tiedetail::MakeTied(std::forward<F>(f), SharedPtrTracker(ties...),
                             typename CallableTraits<F>::Arguments{});
}

// A call of `member` on `object`, tied like TieHandler. The object itself is
// not kept alive: tie it (or its lifetime token) to make the call safe.
template <typename C, typename T, typename R, typename... A, typename... Ties>
std::function<void(A...)> TieMember(R (C::*member)(A...), T* object, Ties const&... ties) {
  C* target = object;
  return TieHandler([member, target](A... args) { (target->*member)(std::forward<A>(args)...); },
                    ties...);
}

template <typename C, typename T, typename R, typename... A, typename... Ties>
std::function<void(A...)> TieMember(R (C::*member)(A...) const, T const* object, Ties const&... ties) {
  C const* target = object;
  return TieHandler([member, target](A... args) { (target->*member)(std::forward<A>(args)...); },
                    ties...);
}

}  // namespace qorv
