/*
 * Base connection plumbing: keeps the data handler behind a link, forwards messages to it, and
 * emits state and name signals while tracking whether the link is up.
 */
#include "link/connection.h"

namespace qorv {

Link Connection::SetDataHandler(DataHandler handler) {
  auto [wrapped, token, link] = linkhandlerdetail::WrapHandler(std::move(handler), false);
  (void)token;
  data_handler_ = std::move(wrapped);
  return link;
}

void Connection::DeliverData(Bytes const& message) const {
  // Copied, so a handler may replace itself while running.
  DataHandler handler = data_handler_;
  if (handler) handler(message);
}

void Connection::SetState(State state) {
  state_ = state;
  if (state == State::Connected) up_ = true;
  if (state == State::Disconnected) up_ = false;
  state_signal_.Emit(state);
}

void Connection::SetName(std::string const& name) {
  if (name != name_) name_ = name;
  name_signal_.Emit(name_);
}

}  // namespace qorv
