// State of the simulated GATT layer and of the virtual phones that talk to
// it.  Guarded by Sim::Impl::mu like the rest of the simulation.
#ifndef BLUETOPIA_SIM_SIM_GATT_H
#define BLUETOPIA_SIM_SIM_GATT_H

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "bluetopia_sim/sim.h"

namespace bluetopia_sim {

struct SimGattService {
    unsigned id = 0;
    uint16_t start = 0, end = 0;
    std::vector<GattAttribute> attributes; // handles start..end in order
    BTS_GATT_Server_Event_Callback_t cb = nullptr;
    void* param = nullptr;
};

// A request of a phone waiting for the server's answer.
struct SimGattPending {
    enum class Op { Read, Write, WriteCommand, Prepare, Signed, Execute, ServiceChangedRead };
    uint32_t phone = 0;
    Op op = Op::Read;
    uint16_t handle = 0;
    std::vector<uint8_t> value; // a prepared write's value, echoed back
    uint16_t offset = 0;
};

struct SimGattStack {
    GattStackState state;
    BTS_GATT_Connection_Event_Callback_t cb = nullptr;
    void* param = nullptr;
    std::map<unsigned, SimGattService> services; // by service identifier
    unsigned next_service_id = 1;
    uint16_t next_att = 1; // where the next table is placed if it fits
    uint32_t next_trans = 1;
    std::map<uint32_t, SimGattPending> pending; // by transaction identifier
};

struct SimPhone {
    uint32_t id = 0;
    Address address{};
    uint32_t address_type = BTS_ADDRESS_RANDOM;
    unsigned stack_id = 0;
    uint32_t conn_id = 0;
    uint16_t mtu = 23;      // of the bearer now
    uint16_t own_mtu = 23;  // what it offers in an ATT MTU exchange
    uint8_t exchange_error = 0; // ATT error answering ours, 0: none
    bool connected = false; // the GATT bearer
    uint16_t link = 0;      // LE connection handle, 0: none (a bare GATT bearer)
    std::vector<PhoneEvent> events;
    Sim::PhoneEventSink sink; // set: events go there as they happen
    size_t queued_notifications = 0; // on the link, until PhoneEvents (or the pace) takes them
    bool room_wanted = false;        // a notification was refused since the queue last had room
    // A paced phone takes `pace_count` notifications off the air every
    // `pace_us`; those not yet taken wait in `air`.
    uint32_t pace_us = 0;
    uint32_t pace_count = 0;
    uint32_t pace_generation = 0;
    uint64_t pace_due_us = 0; // the next interval's start: a radio's intervals do not drift
    std::deque<PhoneEvent> air;
    std::vector<uint32_t> unconfirmed; // indication transactions, oldest first
    std::vector<uint32_t> service_changed; // those of them that are Service Changed
};

struct SimGatt {
    std::map<unsigned, SimGattStack> stacks; // by stack identifier, while GATT is initialised
    std::map<uint32_t, SimPhone> phones;
    uint32_t next_phone = 1;
    uint32_t next_conn_id = 1;
};

} // namespace bluetopia_sim

#endif
