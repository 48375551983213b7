/*
 * Reads the device's identity and smooths a Wi-Fi signal level. SystemId takes the system
 * identifier, serial number and board revision through GetValue, either from the output of
 * "qorv-tools id" or from the hal files under /proc. The identifier selects a model when the table
 * holds it. SignalPoller parses one interface's line of the wireless statistics file on each poll
 * and passes a four-sample moving average to its callback.
 */
#include "SystemId.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Log.h"
#include "TestHooks.h"

namespace {

// Identifier -> model name. Row 0 is the generic device; the product rows
// are placeholders until the maker's list of identifiers is at hand.
const std::map<int, std::string>& ModelNames() {
    // Built once on the first call and never freed. Identifiers 0xa000 to 0xa01d get names: i from
    // 0 to 2 gives "Model-1", i 3 gives "Model-2", and so on up to i 29, which gives "Model-28".
    static const auto* names = [] {
        auto* table = new std::map<int, std::string>{{0, "Device"}};
        for (int i = 0; i < 30; ++i) {
            // Three identifiers share one name, as on the real list.
            const int family = i < 3 ? 0 : i - 2;
            (*table)[0xa000 + i] = "Model-" + std::to_string(family + 1);
        }
        return table;
    }();
    return *names;
}

}  // namespace

const std::string& SystemId::ModelName(int modelId) {
    const auto& names = ModelNames();
    const auto it = names.find(modelId);
    // An identifier not in the table falls back to row 0.
    return it == names.end() ? names.at(0) : it->second;
}

SystemId::SystemId(asio::io_context& io, int source) : m_io(io) {
    if (source == Tool)
        FromTool();
    else if (source == Proc)
        FromProc();
    Print();
}

void SystemId::TakeSystemId(const std::string& hex) {
    // An empty value keeps the earlier identifier and model.
    if (hex.empty()) return;
    // Read in base 16, so "1f" and "0x1f" both give 31; an identifier that is not in the table
    // leaves m_modelId as it was.
    m_systemId = std::strtol(hex.c_str(), nullptr, 16);
    // Every known identifier is its own model.
    if (m_systemId >= 0 && m_systemId <= 0xffff && ModelNames().count(static_cast<int>(m_systemId)))
        m_modelId = static_cast<int>(m_systemId);
}

void SystemId::FromProc() {
    const std::string info = ProcPath("/proc/qorvhal/system.info");
    if (::access(info.c_str(), F_OK) == 0) {
        const std::string text = File::ReadFile(info);
        // GetValue matches by line prefix and returns the text after "=" with its surrounding
        // quotes removed.
        TakeSystemId(GetValue(text, "systemid"));
        const std::string serial = GetValue(text, "serialno");
        if (!serial.empty()) m_mac = NormalizeMac(serial);
    }
    const std::string board = ProcPath("/proc/qorvhal/board");
    if (::access(board.c_str(), F_OK) == 0) m_bom = GetValue(File::ReadFile(board), "bomrev");
}

void SystemId::FromTool() {
    Process tool(m_io, "qorv-tools id");
    // A failed or missing tool leaves every field at its default.
    if (tool.ExitCode != 0) return;
    TakeSystemId(GetValue(tool.Output, "board.sysid"));
    const std::string serial = GetValue(tool.Output, "board.serialno");
    if (!serial.empty()) m_mac = NormalizeMac(serial);
    m_bom = GetValue(tool.Output, "board.bom");
}

void SystemId::Print() const {
    char hex[32];
    // The identifier is printed as unsigned hexadecimal, which is 0x0 when none was read.
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(m_systemId));
    LogInfo("SystemId") << "Sysid:" << hex;
    LogInfo("SystemId") << "Model:" << ModelName(m_modelId);
    LogInfo("SystemId") << "Mac:" << m_mac;
    LogInfo("SystemId") << "Bom:" << m_bom;
}

SignalPoller::SignalPoller(asio::io_context& io, std::function<void(int)> output)
    : FilePoller(io, ProcPath("/proc/net/wireless"), [this](const std::string& text) { OnContent(text); }),
      m_output(std::move(output)) {}

void SignalPoller::Stop() {
    FilePoller::Stop();
    m_primed = false;
}

void SignalPoller::OnContent(const std::string& text) {
    // Nothing is parsed until SetInterface names an interface.
    if (m_interface.empty()) return;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        const auto colon = line.find(':', start);
        // The name must match exactly up to the colon, so "wlan0" does not take the line of
        // "wlan01".
        if (colon == std::string::npos || line.compare(start, colon - start, m_interface) != 0 ||
            colon - start != m_interface.size())
            continue;
        std::istringstream fields(line.substr(start));
        std::string skipped;
        // Skips the name, status and link fields; the fourth token is the level, and strtol
        // ignores its trailing dot.
        for (int i = 0; i < 3 && fields >> skipped; ++i) {}
        std::string level;
        fields >> level;
        AddSample(static_cast<int>(std::strtol(level.c_str(), nullptr, 10)));
        return;
    }
}

// Example: a first reading of -40 fills all four slots, giving a sum of -160 and an output of -40;
// a next reading of -60 replaces slot 0, giving a sum of -180 and an output of -45.
void SignalPoller::AddSample(int v) {
    if (!m_primed) {
        for (int& sample : m_samples) sample = v;
        m_sum = 4.0f * static_cast<float>(v);
        m_primed = true;
    } else {
        m_sum = static_cast<float>(v) + (m_sum - static_cast<float>(m_samples[m_index]));
        m_samples[m_index] = v;
        // m_index moves from 0 to 3 and back, always pointing at the oldest sample.
        m_index = (m_index + 1) % 4;
    }
    if (m_output) m_output(static_cast<int>(std::lroundf(m_sum * 0.25f)));
}
