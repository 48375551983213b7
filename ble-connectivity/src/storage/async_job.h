#pragma once
// Runs one blocking job on a detached thread of its own and reports its
// outcome on the event loop, or "timeout" when the job takes too long. Used
// for the storage writes, so that the event loop never waits for the disk.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qorv/link.h"

namespace asio {
class io_context;
}

namespace qorv {

// (result, finished, error text): result and finished true after a normal
// return; an empty result, finished false and the exception's text (or
// "timeout") otherwise.
using AsyncJobCompletion =
    std::function<void(std::optional<bool> result, bool finished, std::string const& error)>;

// The completion runs on the loop at most once, and never after the returned
// link has been unlinked; dropping the link changes nothing. A job that
// outlives its timeout keeps running: a thread cannot be stopped safely.
Link AsyncJob(std::weak_ptr<asio::io_context> io, std::function<bool()> job,
              AsyncJobCompletion completion, std::chrono::steady_clock::duration timeout);

}  // namespace qorv
