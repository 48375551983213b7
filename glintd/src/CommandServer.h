// The daemon's local command socket: one JSON line in, one JSON line out per
// connection, one connection at a time. CommandClient is the one-shot client
// of command mode.
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "Util.h"

extern const char* const kCommandSocketPath;

class CommandServer {
public:
    using RequestHandler = std::function<std::string(const nlohmann::json&)>;
    // A request line may be this long; a longer one is answered as a parse
    // error.
    static constexpr std::size_t kMaxLine = 64 * 1024;
    // A client must have sent its line within this time.
    static constexpr int kLineTimeoutMs = 5000;

    CommandServer(asio::io_context& io, RequestHandler handler, std::string path = kCommandSocketPath);
    void Stop();

    // Parses one request line and returns the reply line (without newline).
    static std::string Answer(const std::string& line, const RequestHandler& handler);

private:
    void Accept();
    void OnLine(const std::error_code& ec);
    void Finish();

    RequestHandler m_handler;
    asio::local::stream_protocol::acceptor m_acceptor;
    asio::local::stream_protocol::socket m_socket;
    asio::streambuf m_readBuffer{kMaxLine};
    std::string m_writeBuffer;
    Timer m_lineTimer;
    Timer m_retryTimer;
    bool m_stopped = false;
};

class CommandClient {
public:
    CommandClient(asio::io_context& io, const std::string& request, std::string path = kCommandSocketPath);
    int ErrorFlag = 0;

private:
    void Close();

    std::string m_request;
    asio::local::stream_protocol::socket m_socket;
    asio::streambuf m_readBuffer;
    Timer m_timer;
};
