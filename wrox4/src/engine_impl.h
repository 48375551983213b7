// wrox4::impl: handler tables, waiting exchanges, the receive buffer and
// the message readers and writers of one engine.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "header_json.h"
#include "kelvo/kelvo.h"
#include "wrox4/wrox4.h"

namespace qorv {
namespace wrox4 {

// Memory of one kind of context (request or response), given back when the
// handler lets go of it: a round trip then allocates no context once the
// engine is warm. Contexts may be released on any thread, and may outlive
// the engine (each holds the pool through its allocator).
class ctx_pool {
 public:
  ctx_pool() { free_.reserve(max_free); }
  ~ctx_pool() {
    for (void* block : free_) ::operator delete(block);
  }
  ctx_pool(const ctx_pool&) = delete;
  ctx_pool& operator=(const ctx_pool&) = delete;

  void* get(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (size_ == 0) size_ = size;
      if (size == size_ && !free_.empty()) {
        void* block = free_.back();
        free_.pop_back();
        return block;
      }
    }
    return ::operator new(size);
  }
  void put(void* block, size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (size == size_ && free_.size() < max_free) {
        free_.push_back(block);
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  // As many as a burst of requests in flight; beyond that blocks go.
  static constexpr size_t max_free = 32;
  std::mutex mutex_;
  std::vector<void*> free_;
  size_t size_ = 0;
};

template <class T> class ctx_allocator {
 public:
  using value_type = T;
  explicit ctx_allocator(std::shared_ptr<ctx_pool> pool) : pool_(std::move(pool)) {}
  template <class U> ctx_allocator(const ctx_allocator<U>& other) : pool_(other.pool()) {}

  T* allocate(size_t n) { return static_cast<T*>(pool_->get(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { pool_->put(p, n * sizeof(T)); }

  const std::shared_ptr<ctx_pool>& pool() const { return pool_; }
  template <class U> bool operator==(const ctx_allocator<U>& other) const { return pool_ == other.pool(); }
  template <class U> bool operator!=(const ctx_allocator<U>& other) const { return pool_ != other.pool(); }

 private:
  std::shared_ptr<ctx_pool> pool_;
};

class wrox4::impl {
 public:
  // A registration: the link is active while this object lives. The
  // function is held apart, so that a handler runs from a shared reference
  // rather than a copy (which may allocate) and may still release or replace
  // its own registration while it runs.
  template <class F> struct registration {
    explicit registration(const F& f) : fn(std::make_shared<const F>(f)) {}
    std::shared_ptr<const F> fn;
  };
  template <class C> using handler_object = std::shared_ptr<registration<handler<C>>>;

  // Handlers of one kind looked up by key: exact, expression, default.
  template <class C> struct keyed_handlers {
    std::map<std::string, handler_object<C>> exact;
    // Keyed by registration order, so that the first registered expression
    // that matches wins.
    std::map<uint64_t, std::pair<handler_object<C>, std::regex>> expressions;
    handler_object<C> fallback;
    bool empty() const { return exact.empty() && expressions.empty() && !fallback; }
  };

  // A waiting exchange: what it calls (the sender's handler, behind the
  // reply check when the send asked for it) and the link the send returned,
  // in one object. id is the key of its table entry while it waits.
  template <class C> class exchange_handler : public wrox4_utils::link::impl {
   public:
    exchange_handler(wrox4::impl& e, const handler<C>& f, bool c) : engine(e), fn(f), check(c) {}
    void release() override;
    bool active() const override { return waiting; }

    wrox4::impl& engine;
    handler<C> fn;
    bool check;
    // Held by its table entry: cleared when the entry lets go of it.
    bool waiting = false;
    const std::string* id = nullptr;
  };
  template <class C> using exchange_object = std::shared_ptr<exchange_handler<C>>;

  // A table entry. A null handler object marks an exchange whose link was
  // released: its id stays reserved until its timer.
  template <class C> struct pending_entry {
    pending_entry(exchange_object<C> h, std::shared_ptr<wrox4_utils::timer> t)
        : handler(std::move(h)), timer(std::move(t)) {}
    pending_entry(pending_entry&&) = default;
    pending_entry& operator=(pending_entry&&) = default;
    pending_entry(const pending_entry&) = delete;
    pending_entry& operator=(const pending_entry&) = delete;
    ~pending_entry() { drop_handler(); }
    void drop_handler() {
      if (!handler) return;
      handler->waiting = false;
      handler.reset();
    }
    exchange_object<C> handler;
    std::shared_ptr<wrox4_utils::timer> timer;
  };

  // Exchanges waiting for their reply, by message id.
  template <class C> using pending_table = std::map<std::string, pending_entry<C>>;
  // Nodes of finished exchanges, kept with their key's room for the next
  // request, so that a request allocates neither.
  template <class C> using spare_nodes = std::vector<typename pending_table<C>::node_type>;

  impl(wrox4& owner, const std::shared_ptr<wrox4_utils::event_loop>& loop, const send_function& send);

  void receive(const std::vector<uint8_t>& bytes, bool whole, unsigned header_limit, unsigned body_limit);
  void finish();

  template <class C> wrox4_utils::link set_exact(keyed_handlers<C>& table, const std::string& key, const handler<C>& h);
  template <class C> wrox4_utils::link set_expression(keyed_handlers<C>& table, const std::regex& re, const handler<C>& h);
  template <class S, class F> wrox4_utils::link set_slot(std::shared_ptr<S>& slot, const F& h);

  template <class C>
  wrox4_utils::link send_request(const handler<C>& h, bool check, const std::chrono::seconds& timeout,
                                 header_writer& header, const std::vector<uint8_t>& body,
                                 kelvo_part_payload::format body_format,
                                 const optional_compression& header_compression,
                                 const optional_compression& body_compression);
  void send_message(const header_writer& header, const std::vector<uint8_t>& body,
                    kelvo_part_payload::format body_format, const optional_compression& header_compression,
                    const optional_compression& body_compression);
  void send_reply(const std::string& id, const resp_msg& reply, const optional_compression& h,
                  const optional_compression& b);
  void send_reply(const std::string& id, const http_resp_msg& reply, const optional_compression& h,
                  const optional_compression& b);
  void send_reply(const std::string& id, const cmd_resp_msg& reply, const optional_compression& h,
                  const optional_compression& b);

  wrox4& owner;
  std::shared_ptr<wrox4_utils::event_loop> loop;
  send_function send_fn;
  std::chrono::seconds default_timeout{15};
  compression default_header_compression = compression::none;
  compression default_body_compression = compression::none;

  handler_object<log_ctx> log_slot;
  handler_object<cmd_exchange_ctx> cmd_slot;
  keyed_handlers<exchange_ctx> requests;
  keyed_handlers<event_ctx> events;
  keyed_handlers<http_exchange_ctx> http_requests;

  pending_table<resp_ctx> pending_requests;
  pending_table<http_resp_ctx> pending_http_requests;
  pending_table<cmd_resp_ctx> pending_commands;
  spare_nodes<resp_ctx> spare_requests;
  spare_nodes<http_resp_ctx> spare_http_requests;
  spare_nodes<cmd_resp_ctx> spare_commands;

  std::shared_ptr<registration<reply_check_handler>> reply_check_slot;
  handler_object<error_ctx> error_slot;

  std::vector<uint8_t> buffer;
  std::shared_ptr<char> tracker;
  // The blocks of received requests' and responses' contexts.
  std::shared_ptr<ctx_pool> request_blocks = std::make_shared<ctx_pool>();
  std::shared_ptr<ctx_pool> response_blocks = std::make_shared<ctx_pool>();

  template <class C> pending_table<C>& table_of();
  template <class C> void release_exchange(const exchange_handler<C>& exchange);

 private:
  // The stream lost its message boundaries: a message was refused before
  // all of it had arrived. Nothing received afterwards can be trusted to
  // start a message, so the engine refuses the rest of the stream.
  bool out_of_step_ = false;
  uint64_t next_expression_key_ = 0;

  // Reused while no call is nested inside another, so that the common
  // message costs no allocation for its frame and its outgoing bytes.
  kelvo rx_message_;
  bool rx_busy_ = false;
  std::vector<uint8_t> tx_buffer_;
  bool tx_busy_ = false;
  // The encodings of empty uncompressed parts, as the container writes
  // them: the part header of an outgoing part, whose length is then filled
  // in. Made once per engine (the body's once per format).
  using part_prefix = std::array<uint8_t, 8>;
  part_prefix header_prefix_;
  part_prefix body_prefixes_[3];
  bool body_prefix_made_[3] = {false, false, false};
  const part_prefix& body_prefix(kelvo_part_payload::format f);

  void handle_msg(kelvo& message);
  // The common types with a plain header; false leaves the message to the
  // JSON library's reading.
  bool handle_flat(const flat_header& h, kelvo& m);
  template <class H> void read_request(const H& h, kelvo& m);
  template <class H> void read_event(const H& h, kelvo& m);
  void read_http_request(nlohmann::json& h, kelvo& m);
  template <class H> void read_cmd(const H& h, kelvo& m);
  void read_log(nlohmann::json& h, kelvo& m);
  template <class H> void read_response(const H& h, kelvo& m);
  void read_http_response(nlohmann::json& h, kelvo& m);
  template <class H> void read_cmd_response(const H& h, kelvo& m);
  template <class H> void read_error(const H& h);
  void read_unknown(const nlohmann::json& h, const std::string& type);

  bool read_string(const nlohmann::json& h, key_name key, std::string& out);
  bool read_int(const nlohmann::json& h, key_name key, int& out);
  // A plain header's members were checked before its reader runs.
  bool read_string(const flat_header& h, key_name key, std::string& out);
  bool read_int(const flat_header& h, key_name key, int& out);
  bool read_headers(nlohmann::json& h, wrox4_utils::json::type::object& out);

  // The registration stays in its table while its handler runs.
  template <class C>
  const registration<handler<C>>* lookup(keyed_handlers<C>& table, const std::string& key, std::smatch& match);
  template <class O, class C> bool process_handler(const O* handler_obj, const std::shared_ptr<C>& ctx,
                                                   const std::string& name);
  template <class C> void invoke(const handler<C>& f, const std::shared_ptr<C>& ctx);
  template <class C> void invoke(const exchange_handler<C>& e, const std::shared_ptr<C>& ctx);
  // Returns the id, which stays valid while the exchange waits.
  template <class C> const std::string& register_exchange(const handler<C>& h, bool check,
                                                          const std::chrono::seconds& timeout,
                                                          wrox4_utils::link& link);
  template <class C> bool execute_reply_handler(pending_table<C>& table, const std::shared_ptr<C>& ctx,
                                                bool report_unknown);
  template <class C> void abort_table(pending_table<C>& table);
  template <class C> spare_nodes<C>& spares_of();
  // Ends a table entry, keeping its node for reuse.
  template <class C> void retire(pending_table<C>& table, typename pending_table<C>::iterator it);
  // Writes an id no waiting exchange has into id.
  void new_id(std::string& id) const;

  void send_error(const std::string& id, remote_error code);
  void transmit(const std::vector<uint8_t>& bytes);
  // Composes the message into out.
  void compose(const header_writer& header, const std::vector<uint8_t>& body, kelvo_part_payload::format body_format,
               compression header_compression, compression body_compression, std::vector<uint8_t>& out);
  void report(const wrox4_utils::error& e);
  void report(local_error code, const std::string& text);
  // Turns the exception being handled into a report of code.
  void handle_exception(local_error code, const std::string& text);

  wrox4_utils::link create_link(const std::weak_ptr<void>& owner_object, std::function<void()> release_fn);
};

}  // namespace wrox4
}  // namespace qorv
