// One call of the host stack interface: the pieces every BTS_* function of
// the simulation shares (stack lock, state mutex, injected failures, the
// identifier check and the trace line).
#ifndef BLUETOPIA_SIM_CALL_H
#define BLUETOPIA_SIM_CALL_H

#include <sstream>
#include <string>

#include "sim_impl.h"

namespace bluetopia_sim::call {

using bluetopia_sim::Sim;
using Impl = bluetopia_sim::Sim::Impl;

inline Impl& I()
{
    return Sim::Get().impl();
}

inline std::string Str(const char* s)
{
    return s ? std::string("\"") + s + "\"" : std::string("null");
}

template <typename... A> std::string Args(const A&... a)
{
    std::ostringstream os;
    const char* sep = "";
    ((os << sep << a, sep = ", "), ...);
    return os.str();
}

// One stack call: the stack lock for its duration, the state mutex, the
// injected failure and the identifier check, and its trace line.
class Call {
public:
    Call(const char* op, unsigned stack_id, std::string args)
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
    void add_args(const std::string& more) { args_ += more; }
    static constexpr unsigned kNoStack = ~0u;

private:
    std::string op_, args_;
    std::lock_guard<std::recursive_mutex> stack_lock_;
    std::unique_lock<std::mutex> lk_;
    int result_ = 0;
    Impl::Stack* stack_ = nullptr;
};

} // namespace bluetopia_sim::call

#endif
