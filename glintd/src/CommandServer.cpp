/*
 * Serves the daemon's local command socket and implements the command-mode client. The server
 * takes one connection at a time, reusing m_socket and both buffers for every client. Accept waits
 * for a client and starts a newline-bounded read under the line timer. OnLine turns the line into
 * a reply through Answer and the handler and writes it back, and Finish closes the socket and
 * calls Accept again. Stop sets m_stopped and cancels the acceptor, which ends that cycle. The
 * client connects, writes one line, reads until the server closes, prints the reply and reports
 * failures through ErrorFlag under a response timer.
 */
#include "CommandServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "Json.h"
#include "Log.h"

const char* const kCommandSocketPath = "/var/run/glintd_uds_server";

CommandServer::CommandServer(asio::io_context& io, RequestHandler handler, std::string path)
    : m_handler(std::move(handler)), m_acceptor(io), m_socket(io),
      m_lineTimer(io, "CommandLine",
                  [this] {
                      LogWarning("CommandServer") << "No request line in time";
                      std::error_code ignored;
                      // Cancelling makes the pending read end with operation_aborted, so OnLine
                      // closes the connection without a reply.
                      m_socket.cancel(ignored);
                  }),
      m_retryTimer(io, "CommandAccept", [this] { Accept(); }) {
    ::unlink(path.c_str());
    try {
        using asio::local::stream_protocol;
        m_acceptor.open(stream_protocol());
        m_acceptor.set_option(asio::socket_base::reuse_address(true));
        m_acceptor.bind(stream_protocol::endpoint(path));
        // Only root may command the panel, whatever the umask.
        if (::chmod(path.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "chmod " + path);
        m_acceptor.listen(128);
        Accept();
    } catch (const std::system_error& e) {
        // A setup failure is only logged: the constructor does not throw, and the server has no
        // listening socket.
        LogError("CommandServer") << e.what();
    }
}

void CommandServer::Accept() {
    // After Stop, neither the retry timer nor Finish resumes accepting.
    if (m_stopped) return;
    m_acceptor.async_accept(m_socket, [this](const std::error_code& ec) {
        // The accept was cancelled by Stop, so the cycle ends here.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            LogError("CommandServer") << "Accept error:" << ec;
            // Out of descriptors and the like: try again shortly rather than
            // spin or give up on the socket.
            m_retryTimer.StartMs(100);
            return;
        }
        // Bytes a previous client sent after its line are never read as
        // this client's request.
        m_readBuffer.consume(m_readBuffer.size());
        // The streambuf's maximum of kMaxLine makes a longer line end the read with not_found,
        // which OnLine answers as a parse error.
        asio::async_read_until(m_socket, m_readBuffer, '\n',
                               [this](const std::error_code& rec, std::size_t) { OnLine(rec); });
        // OnLine cancels this timer whatever the outcome of the read.
        m_lineTimer.StartMs(kLineTimeoutMs);
    });
}

std::string CommandServer::Answer(const std::string& line, const RequestHandler& handler) {
    const auto request = ParseJson(line, "CommandServer");
    // Invalid JSON gets an error reply, and the handler never sees it.
    if (!request) return ErrorReply("Command parse error");
    return handler(*request);
}

void CommandServer::OnLine(const std::error_code& ec) {
    m_lineTimer.Cancel();
    std::string reply;
    if (ec == asio::error::operation_aborted) {
        // Dropped by the line timer (or at shutdown): no answer.
        Finish();
        return;
    }
    if (ec == asio::error::not_found) {
        LogError("CommandServer") << "Message error:" << ec << "request line too long";
        reply = ErrorReply("Command parse error");
    } else {
        // Other errors, such as a client closing before its newline, still answer whatever bytes
        // arrived.
        if (ec) LogError("CommandServer") << "Message error:" << ec;
        std::string line(asio::buffers_begin(m_readBuffer.data()), asio::buffers_end(m_readBuffer.data()));
        const auto newline = line.find('\n');
        // Only the text up to the first newline is the request. Anything after it is thrown away
        // by the consume below.
        if (newline != std::string::npos) line.resize(newline);
        m_readBuffer.consume(m_readBuffer.size());
        LogInfo("CommandServer") << "<" << line;
        reply = Answer(line, m_handler);
    }
    LogInfo("CommandServer") << ">" << reply;
    // The reply lives in a member because async_write reads from it until the write completes.
    m_writeBuffer = reply + "\n";
    asio::async_write(m_socket, asio::buffer(m_writeBuffer), [this](const std::error_code& wec, std::size_t) {
        if (wec) LogError("CommandServer") << "Write error:" << wec << wec.message();
        Finish();
    });
}

void CommandServer::Finish() {
    m_readBuffer.consume(m_readBuffer.size());
    try {
        m_socket.close();
    } catch (const std::system_error& e) {
        LogError("CommandServer") << e.what();
    }
    // Accepting resumes only while the acceptor is open.
    if (m_acceptor.is_open()) Accept();
}

void CommandServer::Stop() {
    m_stopped = true;
    m_retryTimer.Cancel();
    try {
        // Cancel ends the pending accept with operation_aborted, but the acceptor stays open.
        m_acceptor.cancel();
    } catch (const std::system_error& e) {
        LogError("CommandServer") << e.what();
    }
    LogInfo("CommandServer") << "Stopped";
}

CommandClient::CommandClient(asio::io_context& io, const std::string& request, std::string path)
    : m_request(request + "\n"), m_socket(io), m_timer(io, "Command", [this] {
          LogError("Command") << "Response timeout";
          ErrorFlag = 1;
          // Closing aborts the pending read, so its handler returns without printing.
          Close();
      }) {
    try {
        m_socket.open(asio::local::stream_protocol());
        m_socket.connect(asio::local::stream_protocol::endpoint(path));
    } catch (const std::system_error& e) {
        LogError("Command") << e.what();
        ErrorFlag = 1;
        // With no connection, no write or timer is started, and ErrorFlag already tells the
        // caller.
        return;
    }
    asio::async_write(m_socket, asio::buffer(m_request), [this](const std::error_code& ec, std::size_t) {
        if (ec) {
            LogError("Command") << "Write error:" << ec << ec.message();
            Close();
            return;
        }
        // transfer_all reads until the server closes the connection, which it does after each
        // reply, so eof here means the whole reply arrived.
        asio::async_read(m_socket, m_readBuffer, asio::transfer_all(),
                         [this](const std::error_code& rec, std::size_t) {
                             if (rec == asio::error::operation_aborted) return;
                             if (rec && rec != asio::error::eof) {
                                 LogError("Command") << "Read error:" << rec << rec.message();
                                 ErrorFlag = 1;
                                 return;
                             }
                             const std::string reply(asio::buffers_begin(m_readBuffer.data()),
                                                     asio::buffers_end(m_readBuffer.data()));
                             std::cout << reply;
                             std::cout.flush();
                             // Once the reply is printed, the timer is cancelled so the timeout
                             // handler does not run.
                             m_timer.Cancel();
                         });
    });
    m_timer.Start(5);
}

void CommandClient::Close() {
    try {
        m_socket.close();
    } catch (const std::system_error& e) {
        LogError("Command") << e.what();
        ErrorFlag = 1;
    }
}
