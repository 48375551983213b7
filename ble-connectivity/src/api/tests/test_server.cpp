// The API server over the stand-in model, as the end-to-end tests and the
// benchmark drive it: prints its port on stdout, serves until SIGTERM or
// SIGINT, then ends every session and exits with status 1 as the daemon does.
//
// usage: api_test_server [--port N] [--timeout-ms N] [--max-waiting N]
//                        [--held-user ID]   (a user of ID on hci0 from the start)

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <asio/signal_set.hpp>

#include "api/api_server.h"
#include "api/loopback_acceptor.h"
#include "fake_model.h"
#include "qorv/log.h"

namespace {

unsigned long Number(char const* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long const value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') {
    std::cerr << "Invalid number [" << text << "]" << std::endl;
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  qorv::ApiServerSettings settings;
  std::string heldUser;
  settings.session.version = "1.1.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const option = argv[i];
    if (option == "--port") {
      port = Number(argv[i + 1]);
    } else if (option == "--timeout-ms") {
      settings.session.handshakeTimeout = std::chrono::milliseconds(Number(argv[i + 1]));
    } else if (option == "--held-user") {
      heldUser = argv[i + 1];
    } else if (option == "--max-waiting") {
      settings.maxWaitingBytes = Number(argv[i + 1]);
    } else {
      std::cerr << "Unknown option [" << option << "]" << std::endl;
      return 2;
    }
  }
  if (port > 65535) {
    std::cerr << "Invalid port" << std::endl;
    return 2;
  }

  auto io = std::make_shared<asio::io_context>();
  auto acceptor = qorv::MakeLoopbackAcceptor(io, static_cast<std::uint16_t>(port));
  auto model = qorv::testing::MakeTwoInterfaceModel();
  std::shared_ptr<qorv::ApiModel::User> held;
  if (!heldUser.empty()) held = model->FindInterface("hci0")->CreateUser(heldUser);
  auto server = std::make_unique<qorv::ApiWrox4TcpServer>(io, acceptor, model, settings);
  asio::signal_set signals(*io, SIGTERM, SIGINT);
  signals.async_wait([&](std::error_code const& error, int) {
    if (error) return;
    qorv::Log::Info() << "Canceling" << std::endl;
    server->Cancel();
    io->stop();
  });
  std::cout << acceptor->local_endpoint().port() << std::endl;
  io->run();
  server.reset();
  return 1;
}
