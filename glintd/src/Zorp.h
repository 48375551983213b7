// The device glue: the front panel on this device's system bus (object
// "vexo"), its identity and the mesh uplink's signal level.
#pragma once

#include <busbridge/asio.h>
#include <busbridge/client.h>

#include <memory>
#include <string>

#include "PlatformBase.h"
#include "SystemId.h"

class Zorp : public LvglPlatformBase {
public:
    explicit Zorp(asio::io_context& io);
    ~Zorp() override = default;

    void Shutdown(int code) override;
    void RequestExit(int delaySeconds, int code) override;
    void SetState(const std::string& name, bool latch) override;

    void ReportSignal(int value);

    // The bus library's thread briefly installs termination handlers of its
    // own while it starts; the daemon keeps SIGTERM, SIGINT and SIGQUIT
    // blocked in every thread from before the first thread starts until the
    // bus reports its first state (or 2 s have passed), then takes them on
    // the loop's thread. A signal meanwhile waits, it is not lost.
    static void BlockTerminationSignals(bool block);

private:
    using Call = std::shared_ptr<qorv::busbridge::client::exchange_ctx>;
    void OnBusState(qorv::busbridge::client::state state);
    void OnInfo(const Call& call);
    void OnLocate(const Call& call);
    void OnState(const Call& call);
    void OnUpgrade(const Call& call);

    std::shared_ptr<qorv::busbridge::utils::asio::event_loop> m_loop;
    qorv::busbridge::client* m_bus = nullptr;
    SystemId m_systemId;
    SignalPoller m_signal;
    std::string m_uplink;
    int m_lastSignal = 0;
    Timer m_signalGate;
};
