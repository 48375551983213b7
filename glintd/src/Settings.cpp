/*
 * Keeps key=value settings in a sorted map and writes them back without blocking the loop. The
 * constructor moves a file from a legacy directory when the configured one is missing, then loads
 * it. Set and Erase mark the map dirty and restart a one-second timer. Save then writes all
 * records to the temporary file with async_write, and OnWritten fsyncs it, closes it and renames
 * it over the real file. Stop cancels both steps and writes any pending change synchronously
 * through WriteNow.
 */
#include "Settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Log.h"

namespace {
const char* const kLegacyDirectories[] = {"/mnt/persistent/glintd", "/mnt/data/glintd", "/etc/glintd"};
}

Settings::Settings(asio::io_context& io, std::string path)
    : m_path(std::move(path)), m_tempPath(m_path + ".tmp"), m_timer(io, "Settings", [this] { Save(); }),
      m_descriptor(io) {
    m_buffer.reserve(128);
    MoveLegacy();
    Load();
}

Settings::~Settings() {
    std::error_code ignored;
    m_descriptor.close(ignored);
}

// Runs only when the settings file is missing. It creates the file's directory and moves each
// legacy copy it finds onto the path in list order, so with -f a later directory's copy replaces
// an earlier one.
void Settings::MoveLegacy() {
    if (::access(m_path.c_str(), F_OK) == 0) return;
    LogDebug("Settings") << "File does not exist:" << m_path;
    const auto slash = m_path.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirectories(m_path.substr(0, slash));
    for (const char* directory : kLegacyDirectories) {
        const std::string candidate = std::string(directory) + "/glintd.conf";
        // A candidate equal to the path itself is skipped.
        if (candidate == m_path || ::access(candidate.c_str(), F_OK) != 0) continue;
        // mv copes with another file system (the older copies live on /mnt).
        if (RunProgram({"mv", "-f", candidate, m_path}) != 0)
            LogError("Settings") << "Move failed:" << candidate << m_path;
    }
}

bool Settings::Load() {
    // Stop runs first, so pending changes are written and a running write is ended before the file
    // is read back.
    Stop();
    std::ifstream in(m_path);
    if (!in) {
        LogDebug("Settings") << "Failed to open:" << m_path;
        return false;
    }
    std::string line;
    // Entries already in memory are not cleared: loaded keys overwrite them, and a key repeated in
    // the file keeps its last value.
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            LogError("Settings") << "Invalid record:" << line;
            continue;
        }
        LogDebug("Settings") << line;
        // The key ends at the first "=", and the value may hold more of them: "a=b=c" gives key
        // "a" and value "b=c".
        m_values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

std::string Settings::Get(const std::string& key, const std::string& def) const {
    const auto it = m_values.find(key);
    return it == m_values.end() ? def : it->second;
}

long Settings::GetInt(const std::string& key, long def) const {
    const auto it = m_values.find(key);
    // A stored text that is not a number gives 0, not def.
    return it == m_values.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
}

bool Settings::Has(const std::string& key) const { return m_values.count(key) != 0; }

bool Settings::Set(const std::string& key, const std::string& value) {
    if (key.find_first_of("=\n") != std::string::npos || value.find('\n') != std::string::npos) {
        LogError("Settings") << "Refused record for key:" << key;
        return false;
    }
    // operator[] inserts the key when it is missing; an unchanged value returns true with no save
    // scheduled.
    std::string& stored = m_values[key];
    if (stored == value) return true;
    stored = value;
    LogInfo("Settings") << "Saving:" << key << value;
    m_dirty = true;
    // The timer restarts on each change, so the write happens one second after the last change.
    m_timer.Start(1);
    return true;
}

void Settings::Erase(const std::string& key) {
    // Erasing a key that is not there schedules nothing.
    if (m_values.erase(key) == 0) return;
    m_dirty = true;
    m_timer.Start(1);
}

std::string Settings::Records() const {
    std::string records;
    // Records come in map order, so the file is written sorted by key.
    for (const auto& [key, value] : m_values) records += key + "=" + value + "\n";
    return records;
}

void Settings::Save() {
    // While a write is still running, the save is tried again one second later instead of opening
    // the temporary file a second time.
    if (m_descriptor.is_open()) {
        LogWarning("Settings") << "Writing not finished" << m_path;
        m_timer.Start(1);
        return;
    }
    LogDebug("Settings") << "Opening:" << m_tempPath;
    const int fd = OpenTemp();
    if (fd < 0) return;
    // async_write reads from m_buffer, so it must stay alive until OnWritten; dirty is cleared now
    // and set again on failure.
    m_buffer = Records();
    m_dirty = false;
    try {
        m_descriptor.assign(fd);
    } catch (const std::system_error& e) {
        ::close(fd);
        m_dirty = true;
        LogError("Settings") << e.what();
        return;
    }
    asio::async_write(m_descriptor, asio::buffer(m_buffer),
                      [this](const std::error_code& ec, std::size_t) { OnWritten(ec); });
}

void Settings::OnWritten(const std::error_code& ec) {
    // Stop closed the descriptor and wrote what was pending itself.
    if (ec == asio::error::operation_aborted && !m_descriptor.is_open()) return;
    // fsync comes before the rename, so the renamed file holds the data that was written.
    bool ok = !ec && ::fsync(m_descriptor.native_handle()) == 0;
    std::error_code closeError;
    m_descriptor.close(closeError);
    if (closeError) {
        LogError("Settings") << closeError.message();
        ok = false;
    }
    if (ec && ec != asio::error::operation_aborted) LogError("Settings") << "Write handler error:" << ec << ec.message();
    // Only a complete file replaces the old one.
    if (ok && ::rename(m_tempPath.c_str(), m_path.c_str()) != 0) {
        const int error = errno;
        LogError("Settings") << "rename() failed:" << error << m_path;
        ok = false;
    }
    if (!ok) {
        ::unlink(m_tempPath.c_str());
        m_dirty = true;
    }
}

// Creates or truncates the temporary file with owner read and write only; on failure it logs and
// returns -1.
int Settings::OpenTemp() {
    const int fd = ::open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        LogError("Settings") << "open() failed:" << error << m_tempPath;
        return -1;
    }
    // A file left by an earlier run may carry other permissions.
    ::fchmod(fd, 0600);
    return fd;
}

// The blocking counterpart of Save, used by Stop. It writes all records, retrying on EINTR and
// stopping at an error or a zero-byte write, and renames only a fully written and synced file.
void Settings::WriteNow() {
    const int fd = OpenTemp();
    if (fd < 0) return;
    const std::string records = Records();
    std::size_t done = 0;
    while (done < records.size()) {
        const ssize_t n = ::write(fd, records.data() + done, records.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == records.size() && ::fsync(fd) == 0;
    ::close(fd);
    // On failure the temporary file is removed and m_dirty stays set.
    if (ok && ::rename(m_tempPath.c_str(), m_path.c_str()) == 0) {
        m_dirty = false;
        LogDebug("Settings") << "Written:" << m_path;
    } else {
        ::unlink(m_tempPath.c_str());
        LogError("Settings") << "Write failed:" << m_path;
    }
}

void Settings::Stop() {
    m_timer.Cancel();
    // Closing the descriptor while a write is in flight makes OnWritten see operation_aborted with
    // the descriptor closed, so it returns at once.
    if (m_descriptor.is_open()) {
        std::error_code ec;
        m_descriptor.close(ec);
        if (ec) LogError("Settings") << ec.message();
        ::unlink(m_tempPath.c_str());
    }
    if (m_dirty) WriteNow();
}
