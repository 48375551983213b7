#pragma once
// Handles of registrations (a connected signal handler, a pending callback).
// Unlinking withdraws the registration; a plain Link may be copied, dropped
// or kept beyond everything it refers to, and never unlinks on its own. A
// ScopedLink unlinks when it is destroyed or given another registration.

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "qorv/tie.h"

namespace qorv {

class Link {
public:
  class Impl {
  public:
    virtual ~Impl() = default;
    virtual void Unlink() = 0;
    virtual bool IsLinked() const = 0;
  };

  Link() = default;
  explicit Link(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Link(Link const&) = default;
  Link(Link&&) noexcept = default;
  Link& operator=(Link const&) = default;
  Link& operator=(Link&&) noexcept = default;
  virtual ~Link() = default;

  bool IsLinked() const;
  // Throws std::logic_error "Failed to unlinke" when the registration still
  // holds afterwards.
  void Unlink();

protected:
  std::shared_ptr<Impl> impl_;
};

class ScopedLink : public Link {
public:
  ScopedLink() = default;
  ScopedLink(Link const& link) : Link(link) {}
  ScopedLink(Link&& link) noexcept : Link(std::move(link)) {}
  ScopedLink(ScopedLink&& other) noexcept : Link(std::move(other)) { other.impl_.reset(); }
  // Two scoped owners of one registration would unlink it under each other.
  ScopedLink(ScopedLink const&) = delete;

  // Each assignment unlinks the held registration before taking the new one.
  ScopedLink& operator=(ScopedLink&& other);
  ScopedLink& operator=(Link&& other);
  ScopedLink& operator=(Link const& other);
  ScopedLink& operator=(ScopedLink const&) = delete;

  // A registration that refuses to unlink here ends the process.
  ~ScopedLink() override;
};

namespace linkhandlerdetail {

template <typename Fn>
class LinkCtx : public Link::Impl {
public:
  explicit LinkCtx(std::shared_ptr<Fn> handler) : handler_(std::move(handler)) {}

  void Unlink() override {
    // Released outside the member: the handler's captures may own whatever
    // holds this context.
    std::shared_ptr<Fn> released = std::move(handler_);
  }
  bool IsLinked() const override { return handler_ != nullptr; }

  std::shared_ptr<Fn> const& Handler() const { return handler_; }

private:
  std::shared_ptr<Fn> handler_;
};

// (wrapped callable, lifetime token, Link). The wrapped callable calls
// `handler` while the link holds; with `once` its first call unlinks. The
// token expires when the handler is released, so TieHandler(wrapped, token)
// gives a callback that is also dropped when the last copy of the wrapped
// callable goes (its ScopedLink unlinks then).
template <typename... A>
std::tuple<std::function<void(A...)>, std::weak_ptr<void>, Link> WrapHandler(
    std::function<void(A...)> handler, bool once) {
  using Fn = std::function<void(A...)>;
  auto ctx = std::make_shared<LinkCtx<Fn>>(std::make_shared<Fn>(std::move(handler)));
  Link link(ctx);
  auto scoped = std::make_shared<ScopedLink>(link);
  std::weak_ptr<void> token = ctx->Handler();
  Fn wrapped = [ctx, once, scoped](A... args) {
    std::shared_ptr<Fn> local = ctx->Handler();
    if (!local) return;
    if (once) ctx->Unlink();
    (*local)(std::forward<A>(args)...);
  };
  return {std::move(wrapped), std::move(token), std::move(link)};
}

template <typename F, typename = std::enable_if_t<!std::is_same_v<
                          std::decay_t<F>, typename CallableTraits<F>::Function>>>
auto WrapHandler(F&& handler, bool once) {
  return WrapHandler(typename CallableTraits<F>::Function(std::forward<F>(handler)), once);
}

}  // namespace linkhandlerdetail

// (callback for an asynchronous operation, Link for its caller): the callback
// reaches `handler` only while the link holds; `once` unlinks on first call.
template <typename F>
auto LinkHandler(F&& handler, bool once) {
  auto [wrapped, token, link] = linkhandlerdetail::WrapHandler(std::forward<F>(handler), once);
  return std::make_pair(TieHandler(std::move(wrapped), token), std::move(link));
}

}  // namespace qorv
