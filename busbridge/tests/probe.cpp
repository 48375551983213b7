// A program on asio that drives the bus client from JSON commands on its
// standard input and reports everything the client does as JSON lines on
// its standard output, for the end-to-end tests.
//
// Commands (one JSON object a line, "cmd" names it): subscribe, connect,
// disconnect, auto_connect {delays}, invoke {tag, object, method, args,
// timeout}, release {tag}, add_object {tag, name, methods, release: the link
// released at once, before the bus can answer}, del_object
// {tag, name, reject}, respond {call, code}, send {call, tag, reply, bad},
// drop_call {call}, cancel, state, exit.
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "busbridge/asio.h"
#include "busbridge/busbridge.h"

namespace bb = qorv::busbridge;
using nlohmann::json;

namespace {

// Outlives the client, which is destroyed at exit with its timers.
asio::io_context& io() {
  // The context is built on first use. The probe's event loop and the stdin reader therefore share
  // this one context, and it is destroyed only after main returns.
  static asio::io_context inst;
  return inst;
}

void emit(const json& j) {
  // endl flushes after each event, so a reader on the pipe sees every line as soon as it is
  // written.
  std::cout << j.dump() << std::endl;
}

json code(const std::error_code& ec) {
  // Success is written as JSON null. An error carries its category name, value and message text.
  if (!ec) return nullptr;
  return json{{"cat", ec.category().name()}, {"val", ec.value()}, {"msg", ec.message()}};
}

const char* state_name(bb::client::state s) {
  switch (s) {
    case bb::client::state::disconnected:
      return "disconnected";
    case bb::client::state::connecting:
      return "connecting";
    case bb::client::state::connected:
      return "connected";
    case bb::client::state::disconnecting:
      return "disconnecting";
  }
  // Reached only for a value outside the four named states.
  return "?";
}

// Values with their held type, so that tests see exactly what arrived.
json tagged(const bb::blob::attr& a) {
  const auto& t = a.type();
  if (t == typeid(std::string)) return {"str", a.get<std::string>()};
  if (t == typeid(unsigned int)) return {"u32", a.get<unsigned int>()};
  if (t == typeid(unsigned long long)) return {"u64", a.get<unsigned long long>()};
  if (t == typeid(unsigned short)) return {"u16", a.get<unsigned short>()};
  if (t == typeid(unsigned char)) return {"u8", a.get<unsigned char>()};
  if (t == typeid(bool)) return {"bool", a.get<bool>()};
  if (t == typeid(double)) return {"dbl", a.get<double>()};
  if (t == typeid(std::vector<unsigned char>)) return {"bytes", a.get<std::vector<unsigned char>>()};
  if (t == typeid(std::list<bb::blob::attr>)) {
    json out = json::array();
    for (const auto& m : a.get<std::list<bb::blob::attr>>()) out.push_back(tagged(m));
    return {"list", out};
  }
  if (t == typeid(std::multimap<std::string, bb::blob::attr>)) {
    json out = json::array();
    for (const auto& m : a.get<std::multimap<std::string, bb::blob::attr>>()) out.push_back({m.first, tagged(m.second)});
    return {"table", out};
  }
  return {"?", t.name()};
}

json tagged_table(const bb::client::table& t) {
  bb::blob::attr a;
  a.set(bb::client::table(t));
  // The copy is wrapped in an attr so tagged can be reused. Index 1 then drops the "table" tag and
  // leaves just the array of pairs.
  return tagged(a)[1];
}

// Maps a JSON value onto the held types. Objects become tables and arrays become lists. An integer
// within 32-bit signed range is held as int, and anything wider as long long, so 5 gives int and
// 5000000000 gives long long. Null, the case left over, becomes an empty byte vector.
bb::blob::attr from_json(const json& j) {
  bb::blob::attr a;
  if (j.is_object()) {
    bb::client::table t;
    for (auto it = j.begin(); it != j.end(); ++it) t.emplace(it.key(), from_json(it.value()));
    a.set(std::move(t));
  } else if (j.is_array()) {
    std::list<bb::blob::attr> l;
    for (const auto& e : j) l.push_back(from_json(e));
    a.set(std::move(l));
  } else if (j.is_string()) {
    a.set(j.get<std::string>());
  } else if (j.is_boolean()) {
    a.set(j.get<bool>());
  } else if (j.is_number_integer()) {
    const long long v = j.get<long long>();
    if (v >= INT32_MIN && v <= INT32_MAX)
      a.set(static_cast<int>(v));
    else
      a.set(v);
  } else if (j.is_number_float()) {
    a.set(j.get<double>());
  } else {
    a.set(std::vector<unsigned char>());
  }
  return a;
}

bb::client::table table_of(const json& j) {
  bb::client::table t;
  // Arguments that are not an object give an empty table instead of an error.
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) t.emplace(it.key(), from_json(it.value()));
  return t;
}

std::type_index type_named(const std::string& name) {
  static const std::map<std::string, std::type_index> types = {
      {"string", typeid(std::string)},          {"u32", typeid(unsigned int)},
      {"u64", typeid(unsigned long long)},      {"u16", typeid(unsigned short)},
      {"u8", typeid(unsigned char)},            {"bool", typeid(bool)},
      {"double", typeid(double)},               {"bytes", typeid(std::vector<unsigned char>)},
      {"list", typeid(std::list<bb::blob::attr>)}, {"table", typeid(bb::client::table)}};
  // at throws out_of_range for an unknown type name. main catches it and reports it as an error
  // event.
  return types.at(name);
}

// Turns each command into one client call and keeps what that call returns. Links are stored under
// their tag's JSON text, and kept exchange contexts under call numbers, so later commands can
// release, respond to or send on them.
class probe {
 public:
  // loop_ is declared before client_, so it is already built when the client is fetched for it.
  probe() : loop_(std::make_shared<bb::utils::asio::event_loop>(io())), client_(bb::client::get_instance(loop_)) {}

  void handle(const json& c) {
    const std::string cmd = c.at("cmd");
    // A missing tag is JSON null, whose text "null" becomes the key, so all untagged commands
    // share one slot in links_.
    const json tag = c.value("tag", json());
    if (cmd == "subscribe") {
      client_.notify_on_state_change([](bb::client::state s) { emit({{"ev", "state"}, {"state", state_name(s)}}); });
    } else if (cmd == "connect") {
      links_[tag.dump()] = client_.connect([tag](const std::error_code& ec) {
        emit({{"ev", "connect_done"}, {"tag", tag}, {"ec", code(ec)}});
      });
    } else if (cmd == "disconnect") {
      links_[tag.dump()] = client_.disconnect([tag](const std::error_code& ec) {
        emit({{"ev", "disconnect_done"}, {"tag", tag}, {"ec", code(ec)}});
      });
    } else if (cmd == "auto_connect") {
      const std::vector<long long> delays = c.at("delays");
      links_["auto"] = client_.auto_connect([delays](long long attempt) {
        emit({{"ev", "policy"}, {"attempt", attempt}});
        // Attempts count from 1, and attempt n uses delays[n-1]; any attempt past the end reuses
        // the last delay. With delays [1, 5], attempt 3 takes index 1 and waits 5 s.
        const size_t i = static_cast<size_t>(attempt - 1) < delays.size() ? static_cast<size_t>(attempt - 1)
                                                                            : delays.size() - 1;
        return std::chrono::seconds(delays[i]);
      });
    } else if (cmd == "invoke") {
      links_[tag.dump()] = client_.invoke(
          c.at("object"), c.at("method"), table_of(c.value("args", json::object())),
          [tag](const std::list<bb::blob::attr>& data, const std::error_code& ec) {
            json tables = json::array();
            // Each reply table is tagged and then stripped of its "table" tag, like tagged_table.
            for (const auto& d : data) tables.push_back(tagged(d)[1]);
            emit({{"ev", "invoke_done"}, {"tag", tag}, {"ec", code(ec)}, {"data", tables}});
          },
          std::chrono::seconds(c.value("timeout", 0)));
    } else if (cmd == "release") {
      // For a tag never used, operator[] adds a default link, and that link's state is what gets
      // reported.
      auto& l = links_[tag.dump()];
      const bool before = l.active();
      l.release();
      emit({{"ev", "released"}, {"tag", tag}, {"was_active", before}, {"active", l.active()}});
    } else if (cmd == "active") {
      emit({{"ev", "active"}, {"tag", tag}, {"active", links_[tag.dump()].active()}});
    } else if (cmd == "add_object") {
      add_object(c, tag);
    } else if (cmd == "del_object") {
      links_[tag.dump()] = client_.del_object(c.at("name"), c.value("reject", false), [tag](const std::error_code& ec) {
        emit({{"ev", "del_done"}, {"tag", tag}, {"ec", code(ec)}});
      });
    } else if (cmd == "respond") {
      // at throws for an unknown call number, and that becomes an error event. The copy keeps the
      // context alive while it is used here, even after a drop_call.
      auto x = calls_.at(c.at("call").get<int>());
      x->respond(bb::error::make_error_code(static_cast<bb::error::msg>(c.value("code", 0))));
      emit({{"ev", "responded"}, {"call", c.at("call")}, {"expired", x->expired()}});
    } else if (cmd == "send") {
      auto x = calls_.at(c.at("call").get<int>());
      bb::client::table reply = table_of(c.value("reply", json::object()));
      // A value of a type the bus cannot carry.
      if (c.value("bad", false)) reply.emplace("bad", [] {
          bb::blob::attr a;
          a.set(1.5f);
          return a;
        }());
      links_[tag.dump()] = x->send(reply, [tag](const std::error_code& ec) {
        emit({{"ev", "send_done"}, {"tag", tag}, {"ec", code(ec)}});
      });
    } else if (cmd == "drop_call") {
      // This removes only the probe's own reference to the exchange context.
      calls_.erase(c.at("call").get<int>());
    } else if (cmd == "cancel") {
      client_.cancel();
      emit({{"ev", "cancelled"}, {"state", state_name(client_.get_state())}});
    } else if (cmd == "state") {
      emit({{"ev", "state_is"}, {"state", state_name(client_.get_state())}, {"active", client_.is_active()}});
    } else if (cmd == "instance") {
      // The client is bound to its first loop for good.
      json out{{"ev", "instance"}};
      // Asking again with the same loop, or with an empty weak pointer, must give the same client.
      // A fresh loop must throw, and its text is reported.
      out["same"] = &bb::client::get_instance(loop_) == &client_;
      out["expired"] = &bb::client::get_instance(std::weak_ptr<bb::utils::event_loop>()) == &client_;
      try {
        bb::client::get_instance(std::make_shared<bb::utils::asio::event_loop>(io()));
        out["other"] = "no exception";
      } catch (const std::runtime_error& e) {
        out["other"] = e.what();
      }
      emit(out);
    } else if (cmd == "exit") {
      // This makes io().run() in main return, which starts the shutdown there.
      io().stop();
    } else {
      emit({{"ev", "error"}, {"what", "unknown command " + cmd}});
    }
  }

 private:
  // Builds a method table from the command's spec. Each method's optional policy maps argument
  // names to the type names known to type_named. Its mode (default drop) chooses the handler: none
  // registers it without a handler. Every other mode announces each call. keep stores the context
  // for later commands, respond answers with the spec's code, replies sends count tables numbered
  // from 0, and echo sends the arguments back.
  void add_object(const json& c, const json& tag) {
    const std::string name = c.at("name");
    bb::client::methods methods;
    for (auto it = c.at("methods").begin(); it != c.at("methods").end(); ++it) {
      const std::string method = it.key();
      const json spec = it.value();
      bb::client::policy policy;
      const json policy_spec = spec.value("policy", json::object());
      for (auto p = policy_spec.begin(); p != policy_spec.end(); ++p) policy.emplace(p.key(), type_named(p.value()));
      const std::string mode = spec.value("mode", "drop");
      bb::client::method_handler handler;
      if (mode != "none") {
        // The handler captures the names and the spec by value, so it still works after add_object
        // returns. It also captures this, so the probe must outlive the client's calls.
        handler = [this, name, method, mode, spec](const std::shared_ptr<bb::client::exchange_ctx>& x) {
          // Call numbers start at 1 and are unique across all objects, which lets respond, send
          // and drop_call find them.
          const int id = ++next_call_;
          emit({{"ev", "call"}, {"object", name}, {"method", method}, {"call", id}, {"args", tagged_table(x->args)}});
          if (mode == "keep") calls_[id] = x;
          if (mode == "respond") x->respond(bb::error::make_error_code(static_cast<bb::error::msg>(spec.value("code", 0))));
          if (mode == "replies")
            for (int i = 0; i < spec.value("count", 1); ++i) {
              bb::client::table reply;
              reply.emplace("n", [i] {
                bb::blob::attr a;
                a.set(i);
                return a;
              }());
              // With no completion handler, these sends produce no send_done event.
              x->send(reply, nullptr);
            }
          if (mode == "echo") x->send(x->args, nullptr);
        };
      }
      methods[method] = {handler, policy};
    }
    links_[tag.dump()] = client_.add_object(name, methods, [tag](const std::error_code& ec) {
      emit({{"ev", "add_done"}, {"tag", tag}, {"ec", code(ec)}});
    });
    // The link is released right after registration, while the loop has not yet run, so the bus
    // cannot have answered.
    if (c.value("release", false)) links_[tag.dump()].release();
  }

  std::shared_ptr<bb::utils::asio::event_loop> loop_;
  // This is a reference to the single client instance; the probe does not own it.
  bb::client& client_;
  std::map<std::string, bb::utils::link> links_;
  // Holds exchange contexts kept by keep-mode handlers until drop_call removes them.
  std::map<int, std::shared_ptr<bb::client::exchange_ctx>> calls_;
  int next_call_ = 0;
};

}  // namespace

int main() {
  auto p = std::make_unique<probe>();
  // The descriptor wraps a duplicate of stdin, so closing it leaves file descriptor 0 itself open.
  asio::posix::stream_descriptor input(io(), dup(STDIN_FILENO));
  asio::streambuf buffer;
  std::function<void()> read_line = [&] {
    // Completes once the buffer holds a newline. Any lines still buffered are handled on later
    // passes without reading more, and end of input or a read error stops the loop.
    asio::async_read_until(input, buffer, '\n', [&](const std::error_code& ec, size_t) {
      if (ec) {
        io().stop();
        return;
      }
      std::istream in(&buffer);
      std::string line;
      std::getline(in, line);
      if (!line.empty()) {
        try {
          // Parse failures and exceptions thrown by commands become error events, and reading
          // carries on.
          p->handle(json::parse(line));
        } catch (const std::exception& e) {
          emit({{"ev", "error"}, {"what", e.what()}});
        }
      }
      read_line();
    });
  };
  read_line();
  // ready is written after the first read is queued. Commands can only be handled once run starts,
  // just below.
  emit({{"ev", "ready"}});
  io().run();
  // The client must not post to the loop once it is gone.
  bb::client::get_instance({}).cancel();
  p.reset();
  // The descriptor is closed while the static context still exists.
  input.close();
  return 0;
}
