#pragma once
// A list of handlers called in connection order. Emission works on a snapshot
// of the handlers, so a handler may connect or unlink handlers, or destroy the
// signal's owner, while it runs: a handler connected during an emission is
// first called by the next one, one unlinked during it is still called.

#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "qorv/link.h"

namespace qorv {

template <typename R, typename... Args>
class Signal {
public:
  using Handler = std::function<R(Args...)>;
  using HandlerList = std::list<std::shared_ptr<Handler>>;

  Signal() : handlers_(std::make_unique<HandlerList>()) {}
  Signal(Signal const&) = delete;
  Signal& operator=(Signal const&) = delete;
  // Links point into the handler list; a signal stays where it was made.
  Signal(Signal&&) = delete;
  Signal& operator=(Signal&&) = delete;

  // An empty handler is accepted; emitting it throws std::bad_function_call.
  Link Connect(Handler const& handler) {
    auto copy = std::make_shared<Handler>(handler);
    auto position = handlers_->insert(handlers_->end(), copy);
    return Link(std::make_shared<LinkCtx>(handlers_.get(), position, copy));
  }

  // An exception from a handler ends the emission and reaches the caller.
  void Emit(Args... args) {
    for (auto const& handler : Snapshot()) {
      (*handler)(args...);
    }
  }

  std::vector<std::shared_ptr<Handler>> Snapshot() const {
    std::vector<std::shared_ptr<Handler>> copies;
    copies.reserve(handlers_->size());
    for (auto const& handler : *handlers_) {
      copies.push_back(std::make_shared<Handler>(*handler));
    }
    return copies;
  }

  std::size_t Size() const { return handlers_->size(); }

private:
  // The list owns the only strong reference to each handler, so the weak
  // reference tells whether the entry (and the list) still exists.
  class LinkCtx : public Link::Impl {
  public:
    LinkCtx(HandlerList* list, typename HandlerList::iterator position,
            std::weak_ptr<Handler> const& handler)
        : list_(list), position_(position), handler_(handler) {}

    void Unlink() override {
      if (handler_.expired()) return;
      // The handler's captures may own the signal: release it after the list
      // is consistent again.
      std::shared_ptr<Handler> released = std::move(*position_);
      list_->erase(position_);
    }
    bool IsLinked() const override { return !handler_.expired(); }

  private:
    HandlerList* list_;
    typename HandlerList::iterator position_;
    std::weak_ptr<Handler> handler_;
  };

  std::unique_ptr<HandlerList> handlers_;
};

}  // namespace qorv
