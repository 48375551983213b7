// Support templates of the bus library: links bound to the life of an owned
// record, handlers that do nothing once their owners are gone or their link
// is released, a multicast callback list, and a saver of signal
// dispositions.
#pragma once

#include <signal.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "busbridge/utils.h"

namespace qorv {
namespace busbridge {
namespace misc {

// A link made from a fresh implementation; destroying it releases nothing.
template <class L>
class aggregate_adapter : public L {
 public:
  using L::L;
};

// A link that is active while owner lives; release() calls on_release,
// which must end the owner's life.
inline utils::link create_link(const std::shared_ptr<void>& owner, const std::function<void()>& on_release) {
  class link_impl : public utils::link::impl {
   public:
    link_impl(const std::shared_ptr<void>& o, const std::function<void()>& r) : owner_(o), on_release_(r) {}
    void release() override { on_release_(); }
    bool active() const override { return !owner_.expired(); }

   private:
    std::weak_ptr<void> owner_;
    std::function<void()> on_release_;
  };
  return aggregate_adapter<utils::link>(std::make_shared<link_impl>(owner, on_release));
}

// Watches objects; expired once any of them is gone, for good.
class shared_ptr_tracker {
 public:
  template <class... Rest>
  explicit shared_ptr_tracker(const std::weak_ptr<void>& first, Rest&&... rest) {
    objects_.push_back(first);
    add(std::forward<Rest>(rest)...);
  }

  bool expired() const {
    if (expired_) return true;
    for (const auto& o : objects_) {
      if (o.expired()) {
        expired_ = true;
        return true;
      }
    }
    return false;
  }
  explicit operator bool() const { return !expired(); }

 private:
  void add() {}
  template <class First, class... Rest>
  void add(First&& first, Rest&&... rest) {
    objects_.push_back(std::weak_ptr<void>(first));
    add(std::forward<Rest>(rest)...);
  }

  mutable bool expired_ = false;
  std::list<std::weak_ptr<void>> objects_;
};

template <class F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class R, class... Args>
struct callable_traits<R (*)(Args...)> {
  using result = R;
  using signature = R(Args...);
};
template <class R, class... Args>
struct callable_traits<R(Args...)> : callable_traits<R (*)(Args...)> {};
template <class C, class R, class... Args>
struct callable_traits<R (C::*)(Args...) const> : callable_traits<R (*)(Args...)> {};
template <class C, class R, class... Args>
struct callable_traits<R (C::*)(Args...)> : callable_traits<R (*)(Args...)> {};

namespace detail {
template <class Sig>
struct tied;
template <class... Args>
struct tied<void(Args...)> {
  template <class F>
  static std::function<void(Args...)> make(const F& handler, shared_ptr_tracker tracker) {
    return [handler, tracker](Args... args) {
      if (!tracker.expired()) handler(std::forward<Args>(args)...);
    };
  }
};
}  // namespace detail

// handler, called only while every one of objs lives.
template <class F, class... Objs>
std::function<typename callable_traits<F>::signature> tie_handler(const F& handler, Objs&&... objs) {
  static_assert(std::is_void<typename callable_traits<F>::result>::value, "tie_handler takes void handlers only");
  return detail::tied<typename callable_traits<F>::signature>::make(
      handler, shared_ptr_tracker(std::forward<Objs>(objs)...));
}

namespace linkhandlerdetail {

template <class Sig>
struct link_ctx : utils::link::impl {
  explicit link_ctx(const std::function<Sig>& h) : handler(std::make_shared<std::function<Sig>>(h)) {}
  void release() override { handler.reset(); }
  bool active() const override { return static_cast<bool>(handler); }
  std::shared_ptr<std::function<Sig>> handler;
};

template <class Sig>
struct wrapper;
template <class... Args>
struct wrapper<void(Args...)> {
  std::shared_ptr<link_ctx<void(Args...)>> ctx;
  bool once;
  std::shared_ptr<utils::scoped_link> scoped;
  void operator()(Args... args) const {
    if (!ctx->handler) return;
    const std::function<void(Args...)> copy = *ctx->handler;
    if (once) ctx->handler.reset();
    copy(std::forward<Args>(args)...);
  }
};

template <class... Args>
std::tuple<std::function<void(Args...)>, std::weak_ptr<void>, utils::link> wrap_handler(
    const std::function<void(Args...)>& handler, bool once) {
  auto ctx = std::make_shared<link_ctx<void(Args...)>>(handler);
  utils::link l = aggregate_adapter<utils::link>(ctx);
  auto scoped = std::make_shared<utils::scoped_link>(utils::link(l));
  std::weak_ptr<void> weak = ctx->handler;
  return std::make_tuple(std::function<void(Args...)>(wrapper<void(Args...)>{ctx, once, scoped}), weak, l);
}

}  // namespace linkhandlerdetail

// (handler wrapper, link): the wrapper calls handler until the link is
// released (with once, only the first time); the link turns inactive when
// released, when a once wrapper has fired or when every copy of the wrapper
// is gone.
template <class... Args>
std::pair<std::function<void(Args...)>, utils::link> link_handler(const std::function<void(Args...)>& handler,
                                                                  bool once) {
  auto parts = linkhandlerdetail::wrap_handler(handler, once);
  return {tie_handler(std::get<0>(parts), std::get<1>(parts)), std::get<2>(parts)};
}

// A multicast list of handlers called in connection order over a snapshot.
template <class R, class... Args>
class signal {
 public:
  using handler = std::function<void(Args...)>;

  signal() = default;
  signal(const signal& other) { *this = other; }
  signal& operator=(const signal& other) {
    if (this == &other) return *this;
    handlers_.clear();
    for (const auto& h : other.handlers_) handlers_.push_back(std::make_shared<handler>(*h));
    return *this;
  }

  utils::link connect(const handler& h) {
    class link_ctx : public utils::link::impl {
     public:
      link_ctx(std::list<std::shared_ptr<handler>>* list, typename std::list<std::shared_ptr<handler>>::iterator pos)
          : list_(list), pos_(pos), entry_(*pos) {}
      void release() override {
        if (!entry_.expired()) list_->erase(pos_);
      }
      bool active() const override { return !entry_.expired(); }

     private:
      std::list<std::shared_ptr<handler>>* list_;
      typename std::list<std::shared_ptr<handler>>::iterator pos_;
      std::weak_ptr<handler> entry_;
    };
    handlers_.push_back(std::make_shared<handler>(h));
    return aggregate_adapter<utils::link>(std::make_shared<link_ctx>(&handlers_, std::prev(handlers_.end())));
  }

  void operator()(Args... args) const { call_impl(args...); }

  // Takes every handler out (the signal is left empty and their links
  // inactive), then calls each once in connection order.
  void fire_once(Args... args) {
    std::list<handler> copies;
    for (const auto& h : handlers_) copies.push_back(*h);
    handlers_.clear();
    for (const auto& h : copies) h(args...);
  }
  bool empty() const { return handlers_.empty(); }

 private:
  void call_impl(Args... args) const {
    signal snapshot;
    snapshot = *this;
    for (const auto& h : snapshot.handlers_) (*h)(args...);
  }

  std::list<std::shared_ptr<handler>> handlers_;
};

// Saves signal dispositions and puts them back.
class unix_signal_actions {
 public:
  void set() {}
  template <class... More>
  void set(int sig, More... more) {
    save(sig);
    set(more...);
  }
  void restore();

 private:
  void save(int sig);
  std::map<int, struct sigaction> saved_;
};

}  // namespace misc
}  // namespace busbridge
}  // namespace qorv
