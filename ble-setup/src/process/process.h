#pragma once
// One child process of the setup daemon: started on the event loop, its
// standard output and error collected in memory (up to optional limits), its
// end reported once on the event loop with (exit code, output, error). The
// loop never waits on the child: reading and waiting happen on other threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace asio {
class io_context;
}

namespace TinyProcessLib {
class Process;
}

namespace qorv {

class Process {
public:
  using ExitHandler = std::function<void(int exitCode, std::string const& out, std::string const& err)>;
  // A shell command line, or a program and its arguments run without a shell
  // (for text that comes from outside).
  using Command = std::variant<std::string, std::vector<std::string>>;

  // The command starts on a later turn of the loop, in /tmp.
  Process(std::shared_ptr<asio::io_context> io, Command command, ExitHandler handler,
          std::optional<unsigned int> outLimit = std::nullopt, std::optional<unsigned int> errLimit = std::nullopt);
  // Kills the command; a handler not yet called gets (1, "", "").
  ~Process();
  Process(Process const&) = delete;
  Process& operator=(Process const&) = delete;

  // SIGINT to the command's process group (its background jobs stay).
  void Kill();
  // Nothing more is reported; the command goes on.
  void Detach();

private:
  struct ThreadCtx;

  void Launch(Command const& command);
  void OnStreamClosed(std::shared_ptr<ThreadCtx> const& ctx, bool out);
  void Wait(std::shared_ptr<ThreadCtx> const& ctx);
  void Complete(std::shared_ptr<ThreadCtx> const& ctx);

  std::shared_ptr<asio::io_context> io_;
  std::optional<int> exitCode_;
  std::string out_;
  std::string err_;
  ExitHandler handler_;
  std::optional<unsigned int> outLimit_;
  std::optional<unsigned int> errLimit_;
  std::shared_ptr<TinyProcessLib::Process> running_;
  bool killed_ = false;
  std::shared_ptr<bool> token_;
};

}  // namespace qorv
