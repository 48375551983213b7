// libFuzzer harness of the receive path: container and part parsing,
// decompression with limits, header JSON and dispatch. The input is split
// into chunks at bytes chosen by the input itself, so that buffering across
// calls is exercised too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wrox4/wrox4.h"

namespace {

class no_loop : public qorv::wrox4_utils::event_loop {
 public:
  class idle_timer : public qorv::wrox4_utils::timer {
   public:
    void set_handler(const std::function<void()>&) override {}
    void start(const std::chrono::seconds&) override {}
    void cancel() override {}
  };
  std::shared_ptr<qorv::wrox4_utils::timer> create_timer() override { return std::make_shared<idle_timer>(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace w = qorv::wrox4;
  if (size < 2) return 0;
  const bool whole = data[0] & 1;
  const unsigned limit = 64u << (data[0] >> 4);  // 64 B .. 2 MiB
  const size_t step = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  w::wrox4 engine(std::make_shared<no_loop>(), [](const std::vector<uint8_t>&) {});
  auto l1 = engine.set_req_handler("echo", [](const std::shared_ptr<w::exchange_ctx>& c) {
    c->respond(w::resp_msg(c->msg.payload));
  });
  auto l2 = engine.set_http_req_handler(std::regex("/a.*"), [](const std::shared_ptr<w::http_exchange_ctx>&) {});
  auto l3 = engine.set_event_handler([](const std::shared_ptr<w::event_ctx>&) {});
  auto l4 = engine.set_error_handler([](const std::shared_ptr<w::error_ctx>&) {});
  engine.send(w::req_msg("x", {}), [](const std::shared_ptr<w::resp_ctx>&) {});

  for (size_t at = 0; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    engine.receive(std::vector<uint8_t>(data + at, data + at + n), whole, limit, limit);
  }
  return 0;
}
