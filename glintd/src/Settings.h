// The daemon's few persistent values: a key=value file loaded once at start,
// served from memory and written back (to a temporary file renamed into
// place) one second after the last change.
#pragma once

#include <asio.hpp>

#include <map>
#include <string>

#include "Util.h"

class Settings {
public:
    Settings(asio::io_context& io, std::string path);
    ~Settings();

    bool Load();
    std::string Get(const std::string& key, const std::string& def) const;
    long GetInt(const std::string& key, long def) const;
    bool Has(const std::string& key) const;
    // A key holding "=" or a newline, or a value holding a newline, would
    // change the file's records: refused (false), nothing stored.
    bool Set(const std::string& key, const std::string& value);
    void Erase(const std::string& key);
    // Ends the timer and a running write; a change not yet on disk is
    // written now.
    void Stop();

private:
    void MoveLegacy();
    void Save();
    std::string Records() const;
    void OnWritten(const std::error_code& ec);
    void WriteNow();
    int OpenTemp();

    std::string m_path;
    std::string m_tempPath;
    std::map<std::string, std::string> m_values;
    Timer m_timer;
    asio::posix::stream_descriptor m_descriptor;
    std::string m_buffer;
    bool m_dirty = false;
};
