// One call of the host stack interface: the pieces every BTS_* function of
// the simulation shares (stack lock, state mutex, injected failures, the
// identifier check and the trace record).
#ifndef BLUETOPIA_SIM_CALL_H
#define BLUETOPIA_SIM_CALL_H

#include <cstdio>
#include <string>

#include "sim_impl.h"

namespace bluetopia_sim::call {

using bluetopia_sim::Sim;
using bluetopia_sim::TraceArgs;
using Impl = bluetopia_sim::Sim::Impl;

inline Impl& I()
{
    return Sim::Get().impl();
}

inline std::string Str(const char* s)
{
    return s ? std::string("\"") + s + "\"" : std::string("null");
}

template <typename... A> TraceArgs Args(const A&... a)
{
    return TraceArgs(a...);
}

// Stack addresses are least significant byte first; ours most significant first.
inline bluetopia_sim::Address FromStack(const BTS_BD_ADDR_t* a)
{
    bluetopia_sim::Address out;
    for (int i = 0; i < 6; ++i) out[size_t(i)] = a->b[5 - i];
    return out;
}

inline BTS_BD_ADDR_t ToStack(const bluetopia_sim::Address& a)
{
    BTS_BD_ADDR_t r;
    for (int i = 0; i < 6; ++i) r.b[i] = a[size_t(5 - i)];
    return r;
}

inline std::string AddrText(const BTS_BD_ADDR_t* a)
{
    if (!a) return "null";
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", a->b[5], a->b[4], a->b[3], a->b[2], a->b[1],
                  a->b[0]);
    return buf;
}

// One stack call: the stack lock for its duration, the state mutex, the
// injected failure and the identifier check, and its trace line.
class Call {
public:
    Call(const char* op, unsigned stack_id, TraceArgs args)
        : op_(op), args_(std::move(args)), stack_lock_(I().stack_mu), lk_(I().mu)
    {
        result_ = I().Injected(op_);
        if (result_ == 0 && stack_id != kNoStack) {
            stack_ = I().Live(stack_id);
            if (!stack_) result_ = BTS_ERROR_INVALID_BLUETOOTH_STACK_ID;
        }
    }
    ~Call() { I().Record(op_, std::move(args_), result_); }
    bool ok() const { return result_ >= 0; }
    int set(int r) { return result_ = r; }
    int result() const { return result_; }
    Impl::Stack& stack() { return *stack_; }
    std::unique_lock<std::mutex>& lock() { return lk_; }
    void add_args(std::string more) { args_.Append(std::move(more)); }
    static constexpr unsigned kNoStack = ~0u;

private:
    const char* op_;
    TraceArgs args_;
    std::lock_guard<std::recursive_mutex> stack_lock_;
    std::unique_lock<std::mutex> lk_;
    int result_ = 0;
    Impl::Stack* stack_ = nullptr;
};

} // namespace bluetopia_sim::call

#endif
