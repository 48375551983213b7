// Who the device is (system identifier, model, MAC, board revision), read
// once at start-up, and the mesh uplink's smoothed Wi-Fi signal level.
#pragma once

#include <asio.hpp>

#include <functional>
#include <map>
#include <string>

#include "Util.h"

// Filled once by the constructor from the chosen source; the getters return zero or empty values
// for anything that was not found.
class SystemId {
public:
    // Any other source value reads nothing, and only the defaults are printed.
    enum Source { Tool = 0, Proc = 1 };
    SystemId(asio::io_context& io, int source);

    void FromProc();
    void FromTool();
    void Print() const;

    int ModelId() const { return m_modelId; }
    long SystemIdentifier() const { return m_systemId; }
    const std::string& Mac() const { return m_mac; }
    const std::string& BoardRevision() const { return m_bom; }
    static const std::string& ModelName(int modelId);

private:
    void TakeSystemId(const std::string& hex);

    asio::io_context& m_io;
    int m_modelId = 0;
    // The strtol result of the hexadecimal system identifier; it stays 0 when none was read.
    long m_systemId = 0;
    std::string m_mac;
    std::string m_bom;
};

class SignalPoller : public FilePoller {
public:
    SignalPoller(asio::io_context& io, std::function<void(int)> output);

    void SetInterface(const std::string& name) { m_interface = name; }
    // Polls every 250 ms and also polls once right away.
    void Start() { StartPolling(250, true); }
    void Stop() override;

    void OnContent(const std::string& text);
    void AddSample(int v);

private:
    std::function<void(int)> m_output;
    std::string m_interface;
    // The last four readings; m_sum is their running total, so each output is the mean of four
    // samples.
    int m_samples[4] = {0, 0, 0, 0};
    int m_index = 0;
    float m_sum = 0;
    // False until the first sample and again after Stop, so the next reading fills all four slots.
    bool m_primed = false;
};
