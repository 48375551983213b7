#pragma once
// The small machinery behind the library's links, single-threaded and free
// of locks: links tied to a guard object, a multi-subscriber signal, result
// callbacks that a link can withdraw, callbacks bound to the lifetime of
// objects and a one-shot join of several asynchronous steps.

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavric/utils/link.h"

namespace qorv::tavric::misc {

// Lets std::make_shared build types whose constructors are protected, and
// turns a registration into a plain link.
template <class T>
class aggregate_adapter : public T {
 public:
  template <class... A>
  aggregate_adapter(A&&... args) : T(std::forward<A>(args)...) {}
};

// A link that is active while `guard` exists; releasing it calls
// `on_release`, which must end the guard's life.
inline utils::link create_link(std::shared_ptr<void> const& guard, std::function<void()> const& on_release) {
  class registration : public utils::link::impl {
   public:
    registration(std::shared_ptr<void> const& g, std::function<void()> const& r) : guard_(g), on_release_(r) {}
    void release() override { on_release_(); }
    bool active() const override { return !guard_.expired(); }

   private:
    std::weak_ptr<void> guard_;
    std::function<void()> on_release_;
  };
  return aggregate_adapter<utils::link>(std::make_shared<registration>(guard, on_release));
}

// Weak references to objects; expired for good once any of them is gone.
class shared_ptr_tracker {
 public:
  template <class... L>
  explicit shared_ptr_tracker(L const&... lifetimes) {
    refs_.reserve(sizeof...(lifetimes));
    (refs_.push_back(to_weak(lifetimes)), ...);
  }

  bool expired() const {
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
  explicit operator bool() const { return !expired(); }

 private:
  template <class T>
  static std::weak_ptr<void> to_weak(std::shared_ptr<T> const& p) { return p; }
  template <class T>
  static std::weak_ptr<void> to_weak(std::weak_ptr<T> const& p) { return std::weak_ptr<T>(p); }

  mutable bool expired_ = false;
  std::vector<std::weak_ptr<void>> refs_;
};

namespace detail {

template <class F>
struct callable : callable<decltype(&F::operator())> {};
template <class R, class... A>
struct callable<R(A...)> {
  using result = R;
  using signature = R(A...);
};
template <class R, class... A>
struct callable<R (*)(A...)> : callable<R(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...)> : callable<R(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) const> : callable<R(A...)> {};

template <class Sig>
struct tied;
template <class... A>
struct tied<void(A...)> {
  template <class F>
  static std::function<void(A...)> make(F handler, shared_ptr_tracker tracker) {
    return [handler = std::move(handler), tracker = std::move(tracker)](A... args) {
      if (!tracker.expired()) handler(std::forward<A>(args)...);
    };
  }
};
template <class R, class... A>
struct tied<R(A...)> {
  template <class F>
  static std::function<R(A...)> make(F handler, R fallback, shared_ptr_tracker tracker) {
    return [handler = std::move(handler), fallback = std::move(fallback), tracker = std::move(tracker)](A... args) {
      if (tracker.expired()) return fallback;
      return handler(std::forward<A>(args)...);
    };
  }
};

}  // namespace detail

// `handler`, called only while every lifetime (shared or weak pointer) is
// alive; silent for good once one has gone.
template <class F, class... L,
          class = std::enable_if_t<std::is_void<typename detail::callable<std::decay_t<F>>::result>::value>>
auto tie_handler(F&& handler, L const&... lifetimes) {
  using sig = typename detail::callable<std::decay_t<F>>::signature;
  return detail::tied<sig>::make(std::forward<F>(handler), shared_ptr_tracker(lifetimes...));
}

// The same for a handler with a result: `fallback` once a lifetime has gone.
template <class F, class... L,
          class = std::enable_if_t<!std::is_void<typename detail::callable<std::decay_t<F>>::result>::value>>
auto tie_handler(F&& handler, typename detail::callable<std::decay_t<F>>::result fallback, L const&... lifetimes) {
  using sig = typename detail::callable<std::decay_t<F>>::signature;
  return detail::tied<sig>::make(std::forward<F>(handler), std::move(fallback), shared_ptr_tracker(lifetimes...));
}

// A call of `member` on `object`, tied like tie_handler. The object itself is
// not kept alive: tie it to a lifetime that ends with it.
template <class C, class T, class... A, class... L>
std::function<void(A...)> tie_member(void (C::*member)(A...), T* object, L const&... lifetimes) {
  C* target = object;
  return tie_handler([member, target](A... args) { (target->*member)(std::forward<A>(args)...); }, lifetimes...);
}
template <class C, class T, class... A, class... L>
std::function<void(A...)> tie_member(void (C::*member)(A...) const, T const* object, L const&... lifetimes) {
  C const* target = object;
  return tie_handler([member, target](A... args) { (target->*member)(std::forward<A>(args)...); }, lifetimes...);
}
template <class C, class T, class R, class... A, class... L, class = std::enable_if_t<!std::is_void<R>::value>>
std::function<R(A...)> tie_member(R (C::*member)(A...), T* object, R fallback, L const&... lifetimes) {
  C* target = object;
  return tie_handler([member, target](A... args) -> R { return (target->*member)(std::forward<A>(args)...); },
                     std::move(fallback), lifetimes...);
}

namespace linkhandlerdetail {

template <class Sig>
class registration : public utils::link::impl {
 public:
  explicit registration(std::function<Sig> handler) : handler_(std::make_shared<std::function<Sig>>(std::move(handler))) {}
  void release() override {
    // Dropped outside the member: the handler's captures may own whatever
    // holds this registration.
    std::shared_ptr<std::function<Sig>> dropped = std::move(handler_);
  }
  bool active() const override { return handler_ != nullptr; }
  std::shared_ptr<std::function<Sig>> const& handler() const { return handler_; }

 private:
  std::shared_ptr<std::function<Sig>> handler_;
};

// (wrapped callback, weak reference to the stored handler, link).
template <class... A>
std::tuple<std::function<void(A...)>, std::weak_ptr<void>, utils::link> wrap_handler(
    std::function<void(A...)> const& handler, bool once) {
  auto reg = std::make_shared<registration<void(A...)>>(handler);
  utils::link l = aggregate_adapter<utils::link>(reg);
  // The last copy of the callback going away releases the link: an
  // abandoned operation drops its handler by itself.
  auto scoped = std::make_shared<utils::scoped_link>(l);
  std::weak_ptr<void> stored = reg->handler();
  std::function<void(A...)> wrapped = [reg, once, scoped](A... args) {
    std::shared_ptr<std::function<void(A...)>> copy = reg->handler();
    if (!copy) return;
    if (once) reg->release();
    (*copy)(std::forward<A>(args)...);
  };
  return std::make_tuple(std::move(wrapped), std::move(stored), std::move(l));
}

}  // namespace linkhandlerdetail

// (callback, link): the callback reaches `handler` until the link is
// released; with `once` only its first call does.
template <class... A>
std::pair<std::function<void(A...)>, utils::link> link_handler(std::function<void(A...)> const& handler, bool once) {
  auto parts = linkhandlerdetail::wrap_handler(handler, once);
  return {tie_handler(std::move(std::get<0>(parts)), std::get<1>(parts)), std::move(std::get<2>(parts))};
}

// A list of handlers called in connection order. An emission calls copies of
// the handlers taken when it starts: a handler connected meanwhile is first
// called by the next emission, one released meanwhile is still called.
template <class R, class... Args>
class signal;

template <class... Args>
class signal<void, Args...> {
 public:
  using handler = std::function<void(Args...)>;

  signal() = default;
  signal(signal const&) = delete;
  // Links refer to the list: a signal stays where it was made.
  signal(signal&&) = delete;
  signal& operator=(signal const& other) {
    if (this == &other) return *this;
    handlers_.clear();
    for (auto const& h : other.handlers_) handlers_.push_back(std::make_shared<handler>(*h));
    return *this;
  }

  utils::link connect(handler const& h) {
    class registration : public utils::link::impl {
     public:
      registration(list* l, typename list::iterator pos) : list_(l), pos_(pos), entry_(*pos) {}
      void release() override {
        if (entry_.expired()) return;
        std::shared_ptr<handler> dropped = std::move(*pos_);
        list_->erase(pos_);
      }
      bool active() const override { return !entry_.expired(); }

     private:
      list* list_;
      typename list::iterator pos_;
      std::weak_ptr<handler> entry_;
    };
    handlers_.push_back(std::make_shared<handler>(h));
    return aggregate_adapter<utils::link>(std::make_shared<registration>(&handlers_, std::prev(handlers_.end())));
  }

  // An exception of a handler ends the emission and reaches the caller.
  void operator()(Args... args) const { call_impl(args...); }
  void call_impl(Args... args) const {
    signal snapshot;
    snapshot = *this;
    for (auto const& h : snapshot.handlers_) (*h)(args...);
  }

  bool empty() const { return handlers_.empty(); }

 private:
  using list = std::list<std::shared_ptr<handler>>;
  list handlers_;
};

// A one-shot join: every step holds a shared pointer to the waiter; a step
// that fails calls finish() with its error, otherwise the handler runs with
// the default arguments once the last step lets go. Never after abort().
template <class F>
class waiter;

template <class... A>
class waiter<std::function<void(A...)>> {
 public:
  using function = std::function<void(A...)>;

  template <class... D>
  explicit waiter(function handler, D&&... defaults) : handler_(std::move(handler)) {
    if (handler_) {
      completion_ = [h = handler_, values = std::make_tuple(std::decay_t<D>(std::forward<D>(defaults))...)]() {
        std::apply(h, values);
      };
    }
  }
  waiter(waiter const&) = delete;
  waiter& operator=(waiter const&) = delete;

  // An exception of the handler cannot leave a destructor: it ends the
  // program.
  ~waiter() {
    if (!completion_) return;
    std::function<void()> call = std::move(completion_);
    abort();
    try {
      call();
    } catch (...) {
      std::terminate();
    }
  }

  bool is_active() const { return handler_ && completion_; }

  template <class... B>
  void finish(B&&... args) {
    if (!handler_) return;
    function copy = handler_;
    abort();
    copy(std::forward<B>(args)...);
  }

  void abort() {
    handler_ = nullptr;
    completion_ = nullptr;
  }

 private:
  function handler_;
  std::function<void()> completion_;
};

}  // namespace qorv::tavric::misc
