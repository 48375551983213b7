// The process-wide bus client, bound to the caller's event loop: connects
// to the bus daemon (optionally reconnecting by a policy), calls methods of
// other objects and publishes objects whose methods others call. Every
// public operation is called on the loop's thread, and every handler runs
// there; the bus work itself runs on the library's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <typeindex>
#include <utility>

#include "busbridge/attr.h"
#include "busbridge/error.h"
#include "busbridge/utils.h"

namespace qorv {
namespace busbridge {

class client {
 public:
  enum class state : int32_t { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3 };

  using table = std::multimap<std::string, blob::attr>;
  using result_handler = std::function<void(const std::error_code&)>;
  using invoke_handler = std::function<void(const std::list<blob::attr>&, const std::error_code&)>;

  // One incoming call. args holds the arguments the method's policy let
  // through. The call is answered by respond(), or with success when the
  // last pointer to the context goes.
  class exchange_ctx {
   public:
    explicit exchange_ctx(table&& a) : args(std::move(a)) {}
    virtual ~exchange_ctx() = default;
    // The call's connection ended, it was answered, or the client is not
    // connected.
    virtual bool expired() const = 0;
    // One data message of the reply; handler gets the result of the send.
    virtual utils::link send(const table& reply, const result_handler& handler) = 0;
    // Completes the call with the status of ec; later calls do nothing.
    virtual void respond(const std::error_code& ec) = 0;
    explicit operator bool() const { return !expired(); }

    table args;
  };

  using method_handler = std::function<void(const std::shared_ptr<exchange_ctx>&)>;
  // Argument name -> held type of the value (see blob::attr).
  using policy = std::multimap<std::string, std::type_index>;
  using methods = std::map<std::string, std::pair<method_handler, policy>>;

  // The client; the first call binds it to loop for good.
  static client& get_instance(const std::weak_ptr<utils::event_loop>& loop);

  virtual ~client() = default;

  virtual utils::link connect(const result_handler& handler) = 0;
  // Connects and, whenever the connection ends or an attempt fails, retries
  // after policy(attempt number) seconds; an answer below 1 second ends it.
  virtual utils::link auto_connect(const std::function<std::chrono::seconds(long long)>& policy) = 0;
  virtual utils::link disconnect(const result_handler& handler) = 0;
  virtual utils::link notify_on_state_change(const std::function<void(state)>& handler) = 0;
  virtual state get_state() const = 0;
  virtual bool is_active() const = 0;
  // Calls method of object with args; handler gets every reply table and
  // one code. A timeout of 0 waits for ever.
  virtual utils::link invoke(const std::string& object, const std::string& method, const table& args,
                             const invoke_handler& handler, const std::chrono::seconds& timeout) = 0;
  virtual utils::link add_object(const std::string& name, const methods& methods,
                                 const result_handler& handler) = 0;
  // With reject_calls, calls that arrive during the removal are answered
  // "not found" instead of reaching the handlers.
  virtual utils::link del_object(const std::string& name, bool reject_calls, const result_handler& handler) = 0;
  // Aborts everything pending and disconnects; the client stays usable.
  virtual void cancel() = 0;
};

}  // namespace busbridge
}  // namespace qorv
