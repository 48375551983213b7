// Time from a secured link to the active state, in process: a user's
// handshake ("hdshkStart" with the credentials program, "hdshkFinish") and a
// new device's ("newDevAuth" with the shown PIN). Prints p50 and p99 of
// wall-clock time over the runs.
//
//   setup_handshake_bench <credentials program> [runs]
//
// The program must answer the user "bench" with "encrypted": "bench-blob".

#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "api/api_active.h"
#include "api/api_handshake.h"
#include "qorv/hex.h"
#include "qorv/log.h"
#include "util/crypto.h"
#include "wrox4/asio.h"

namespace {

using qorv::ApiWrox4If;
using qorv::Bytes;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Stands in for the phone's link. Messages the session sends are queued in to_phone, Close does
// nothing, and Agree raises Connected, which the session answers with a fresh HandshakeState.
class Link : public qorv::SecureConnection {
public:
  Link() : SecureConnection("bench") {}
  void Send(Bytes const& message) override { to_phone.push_back(message); }
  void Close() override {}
  void Agree(Bytes const& local, Bytes const& remote) {
    SetPublicKeys(local, remote);
    SetState(State::Connected);
  }
  std::vector<Bytes> to_phone;
};

struct Bench {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::shared_ptr<qorv::wrox4_utils::event_loop> loop = std::make_shared<qorv::wrox4_utils::asio::event_loop>(*io);
  // What the phone engine sends arrives at the session as data received on the link.
  qorv::wrox4::wrox4 phone{loop, [this](Bytes const& m) { link->DeliverData(m); }};

  // Returns the parsed payload of a code-0 answer, or null JSON for an error answer. It throws
  // when nothing arrives within 20 seconds.
  json Ask(std::string const& action, json const& body) {
    json out;
    bool done = false;
    auto l = phone.send(qorv::wrox4::req_msg(action, qorv::wrox4_utils::payload(body)),
                        [&](std::shared_ptr<qorv::wrox4::resp_ctx> const& ctx) {
                          done = true;
                          if (ctx->msg && ctx->msg->error.get_code() == 0) {
                            auto const& d = ctx->msg->payload.get_data();
                            out = json::parse(d.begin(), d.end());
                          }
                        });
    auto const deadline = Clock::now() + std::chrono::seconds(20);
    while (!done && Clock::now() < deadline) {
      // The queue is moved out before delivery, because phone.receive can make the session send
      // again and append to to_phone.
      auto pending = std::move(link->to_phone);
      link->to_phone.clear();
      for (auto const& m : pending) phone.receive(m, true, 1 << 20, 1 << 20);
      if (done) break;
      // run_one_for stops the context once it runs out of work, so it is restarted before each 1
      // ms slice that lets timers and process completions run.
      if (io->stopped()) io->restart();
      io->run_one_for(std::chrono::milliseconds(1));
    }
    if (!done) throw std::runtime_error("no answer to " + action);
    return out;
  }
};

void Report(char const* what, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  // With 200 runs, p50 is element 100 and p99 is element 198 of the sorted times.
  std::printf("%-34s runs %zu  p50 %8.1f us  p99 %8.1f us\n", what, us.size(), us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: setup_handshake_bench <credentials program> [runs]" << std::endl;
    return 2;
  }
  int const runs = argc > 2 ? std::stoi(argv[2]) : 200;
  qorv::Logger::Instance().SetLevel(qorv::Log::Level::Error);
  // The status script is not part of what is measured.
  setenv("PATH", "/nonexistent", 1);
  char dir[] = "/tmp/handshake-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  qorv::HandshakeSettings settings;
  settings.credentials_exe = argv[1];
  // The PinBoard's file sits in the temporary directory, so the PIN can be read back from it
  // below.
  settings.pins = std::make_shared<qorv::PinBoard>(qorv::PinBoard::Options{std::string(dir) + "/system-state"});
  Bytes const blob{'b', 'e', 'n', 'c', 'h', '-', 'b', 'l', 'o', 'b'};

  std::vector<double> user, pin;
  Bench b;
  // One session serves every run; each Agree reconnects it, moving it from Active back to a new
  // handshake.
  ApiWrox4If session(b.io, b.link, ApiWrox4If::Limits{}, ApiWrox4If::Commands(), settings);
  for (int i = 0; i < runs; ++i) {
    Bytes const link_key(32, 0x17), server_link_key(32, 0x42);
    qorv::DhSession dh({}, false);
    Bytes const pub = dh.GenerateKeyPair();
    auto const t0 = Clock::now();
    // Timing starts before the reconnect, so both handshakes include entering HandshakeState.
    b.link->Agree(server_link_key, link_key);
    json const started = b.Ask("hdshkStart", {{"key", qorv::ToHexString(pub)}, {"user", "bench"}});
    // The shared key mixes in the same blob that the credentials program returns for "bench",
    // which is how the session can compute it too.
    Bytes const key = dh.ComputeSharedKey(qorv::FromHexString(started.at("key").get<std::string>()), blob);
    std::uint32_t const n = qorv::kHandshakeNonceStart;
    // The phone's box is sealed under its own link key with counter n+1, the first value the
    // session opens with.
    json const done = b.Ask("hdshkFinish",
                            {{"secret", qorv::Base64Encode(qorv::SecretboxEncryptCounter(link_key, n + 1, key))}});
    // A run counts only if the answer was a success and the session really reached ActiveState.
    if (done.is_null() || !session.IsState<ApiWrox4If::ActiveState>()) throw std::runtime_error("user handshake failed");
    user.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

    auto const t1 = Clock::now();
    b.link->Agree(server_link_key, link_key);
    std::ifstream file(settings.pins->GetPath());
    std::string word, code;
    // The second word of the PIN file is taken as the PIN shown for this session.
    file >> word >> code;
    // The answer is not checked; the state check below decides.
    b.Ask("newDevAuth", {{"pin", code}});
    if (!session.IsState<ApiWrox4If::ActiveState>()) throw std::runtime_error("PIN handshake failed");
    pin.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
  }
  Report("credentials handshake to Active", user);
  Report("PIN handshake to Active", pin);
  // The directory can only be removed once the PIN file inside it is gone.
  std::remove(settings.pins->GetPath().c_str());
  ::rmdir(dir);
  return 0;
}
