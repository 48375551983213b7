// A small program around qorv::Storage on a real io_context, for tests that
// need real files, real timers, real processes and kill -9.
//
//   storage_probe [--syslog] [--delay-ms N] [--interval-ms N] [--timeout-ms N]
//                 <path> <bak-path> <preserver-exe>
//
// One command per line on stdin, one answer line on stdout:
//   add <user> <iface> <type> <addr|-> <addr-type|-> <context-json|->  -> "id N" | "none"
//   del <user> <iface> <id>                                            -> "ok"
//   deluser <user>                                                     -> "ok"
//   enable 0|1                                                         -> "ok"
//   dump                                                               -> packed data
//   quit (or end of input): the storage is released (final save), exit 0.
// An exception that leaves the loop is logged as "Crash: " + text and ends
// the program with status 1, as the daemon's run loop does.

#include <syslog.h>
#include <unistd.h>

// A standard header first: asio picks its allocator from what the standard
// library has announced so far, and every unit must pick the same one.
#include <cstddef>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qorv/log.h"
#include "storage/storage.h"

namespace {

using qorv::Storage;
using BtIface = Storage::Users::User::BtIfaces::BtIface;
using Reservation = BtIface::Reservation;
using Address = qorv::bt_drivers::DeviceTypes::Address;

struct Options {
  bool syslog = false;
  Storage::Timing timing;
  std::vector<std::string> args;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto millis = [&] {
      if (i + 1 >= argc) throw std::runtime_error("Missing value of " + arg);
      return std::chrono::milliseconds(std::stoll(argv[++i]));
    };
    if (arg == "--syslog") {
      options.syslog = true;
    } else if (arg == "--delay-ms") {
      options.timing.save_delay = millis();
    } else if (arg == "--interval-ms") {
      options.timing.min_save_interval = millis();
    } else if (arg == "--timeout-ms") {
      options.timing.write_timeout = millis();
    } else {
      options.args.push_back(arg);
    }
  }
  if (options.args.size() != 3) throw std::runtime_error("Usage: storage_probe [options] path bak-path preserver-exe");
  return options;
}

std::shared_ptr<BtIface> Entry(Storage& storage, std::string const& user_id, std::string const& iface) {
  auto& users = storage.GetUsers();
  auto user = users.Find(user_id);
  if (!user) user = users.Add(user_id);
  auto& ifaces = user->GetBtIfaces();
  auto entry = ifaces.Find(iface);
  if (!entry) entry = ifaces.Add(iface);
  return entry;
}

class Probe {
 public:
  Probe(std::shared_ptr<asio::io_context> io, std::unique_ptr<Storage> storage)
      : io_(std::move(io)), storage_(std::move(storage)), input_(*io_, ::dup(STDIN_FILENO)) {}

  void Start() { ReadLine(); }
  void Release() { storage_.reset(); }

 private:
  void ReadLine() {
    asio::async_read_until(input_, buffer_, '\n', [this](std::error_code ec, std::size_t) {
      if (ec) {
        io_->stop();
        return;
      }
      std::istream in(&buffer_);
      std::string line;
      std::getline(in, line);
      if (!Execute(line)) {
        io_->stop();
        return;
      }
      ReadLine();
    });
  }

  bool Execute(std::string const& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") return false;
    if (command == "add") {
      std::string user, iface, addr, addr_type, context;
      int type = 0;
      in >> user >> iface >> type >> addr >> addr_type;
      std::getline(in >> std::ws, context);
      Address target;
      if (addr != "-") {
        target = Address(qorv::bt_drivers::AddrTypeFromString(addr_type), qorv::MacAddress(addr));
      }
      nlohmann::json ctx = context == "-" || context.empty() ? nlohmann::json() : nlohmann::json::parse(context);
      auto id = Entry(*storage_, user, iface)->Add(std::make_shared<Reservation>(type, ctx, target));
      Answer(id ? "id " + std::to_string(*id) : std::string("none"));
    } else if (command == "del") {
      std::string user, iface;
      unsigned id = 0;
      in >> user >> iface >> id;
      Entry(*storage_, user, iface)->Remove(static_cast<BtIface::Id>(id));
      Answer("ok");
    } else if (command == "deluser") {
      std::string user;
      in >> user;
      storage_->GetUsers().Remove(user);
      Answer("ok");
    } else if (command == "enable") {
      int on = 0;
      in >> on;
      storage_->EnableSave(on != 0);
      Answer("ok");
    } else if (command == "dump") {
      Answer(storage_->GetData().ToJson().dump());
    } else {
      Answer("unknown command");
    }
    return true;
  }

  static void Answer(std::string const& text) { std::cout << text << std::endl; }

  std::shared_ptr<asio::io_context> io_;
  std::unique_ptr<Storage> storage_;
  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (std::exception const& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  if (options.syslog) {
    static std::string const ident = "storage_probe";
    qorv::Logger::Instance().OpenSyslog(ident, LOG_PID, true);
    qorv::Logger::Instance().SetSyslog(true);
  }

  auto io = std::make_shared<asio::io_context>();
  std::unique_ptr<Probe> probe;
  int status = 0;
  try {
    auto storage = std::make_unique<Storage>(io, options.args[0], options.args[1], options.args[2],
                                             "1.1.1.probe");
    storage->SetTiming(options.timing);
    probe = std::make_unique<Probe>(io, std::move(storage));
    probe->Start();
    io->run();
  } catch (std::exception const& e) {
    qorv::Log::Error() << "Crash: " << e.what() << std::endl;
    status = 1;
  }
  probe.reset();
  return status;
}
