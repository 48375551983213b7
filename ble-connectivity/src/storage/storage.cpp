/*
 * Storage keeps one JSON record tree in memory, loads it once from the path (or the bak path) at
 * construction, and turns each change the tree reports into a delayed, throttled write on a worker
 * thread. A change goes from OnRecordChanged through ScheduleSave's delay timer to AsyncSave,
 * which sets a request token. ProceedAsyncSave waits for the throttle timer and for no write in
 * flight, then SaveStep hands an immutable snapshot to AsyncJob, and OnWriteDone starts the next
 * round. The snapshot, the request token, writing_ and earliest_next_save_ are the shared state
 * that keeps writes one at a time and skips writes with unchanged content. The destructor waits on
 * the WriteTracker of the last write, up to its deadline, before a final synchronous Save.
 */
#include "storage/storage.h"

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "qorv/log.h"
#include "qorv/tie.h"
#include "storage/async_job.h"
#include "storage/storage_file.h"

namespace qorv {

namespace {

std::string Quoted(std::string const& text) { return "\"" + text + "\""; }

}  // namespace

// Holds two timers: delay gathers changes into one save, and throttle keeps consecutive writes
// min_save_interval apart.
struct Storage::Timers {
  explicit Timers(asio::io_context& io) : delay(io), throttle(io) {}
  asio::steady_timer delay;
  asio::steady_timer throttle;
};

// Lets the destructor wait until the worker of a write has let go of
// everything, so that its own final write is the last one.
struct Storage::WriteTracker {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = true;
  // Set to the write's start plus write_timeout; the destructor waits no longer than this.
  Clock::time_point deadline;

  // Changing the flag under the mutex means a waiter that has just tested the predicate cannot
  // miss the notification.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    cv.notify_all();
  }
};

namespace {

// Signals the tracker when the job that owns it is destroyed, whether the job
// ran, threw or was never started.
class WriteFinisher {
 public:
  explicit WriteFinisher(std::function<void()> finish) : finish_(std::move(finish)) {}
  WriteFinisher(WriteFinisher const&) = delete;
  WriteFinisher& operator=(WriteFinisher const&) = delete;
  // The job lambda holds the last copy of this object, so finish runs when the worker's function
  // object is destroyed, not when the completion reaches the loop.
  ~WriteFinisher() { finish_(); }

 private:
  std::function<void()> finish_;
};

}  // namespace

// ---------------------------------------------------------------- Storage

Storage::Storage(std::shared_ptr<asio::io_context> io, std::string path, std::string bak_path,
                 std::string preserver_exe, std::string stamp)
    : io_(std::move(io)),
      path_(std::move(path)),
      bak_path_(std::move(bak_path)),
      preserver_exe_(std::move(preserver_exe)),
      stamp_(std::move(stamp)),
      timers_(std::make_unique<Timers>(*io_)),
      users_(*this),
      data_(*this, users_, stamp_),
      lifetime_(std::make_shared<char>(0)) {
  // loaded_ is still false during Load, so the changes that unpacking reports schedule no save.
  Load();
}

Storage::~Storage() {
  // Waits at most until the write's deadline; a write that hangs past it is reported below.
  WaitForRunningWrite();
  if (running_write_) {
    std::lock_guard<std::mutex> lock(running_write_->mutex);
    if (running_write_->running) {
      // Its worker holds the file: a final write now could land before the
      // stale one and be overwritten by it.
      Log::Error() << "Storage " << Quoted(path_) << " not saved at exit: a write is still running"
                   << std::endl;
      return;
    }
  }
  // Errors are only logged because an exception must not leave a destructor.
  try {
    Save();
  } catch (std::exception const& e) {
    Log::Error() << "Failed to save storage " << Quoted(path_) << " [" << e.what() << "]" << std::endl;
  } catch (...) {
    Log::Error() << "Failed to save storage " << Quoted(path_) << std::endl;
  }
}

void Storage::WaitForRunningWrite() {
  if (!running_write_) return;
  std::unique_lock<std::mutex> lock(running_write_->mutex);
  // The predicate guards against spurious wakeups; the wait ends either when Finish runs or when
  // the deadline passes with running still true.
  running_write_->cv.wait_until(lock, running_write_->deadline,
                                [this] { return !running_write_->running; });
}

void Storage::Load() {
  // Takes the same process-wide lock as SaveToFile, so no write replaces a file while it is being
  // read.
  std::lock_guard<std::mutex> lock(storage_file::Mutex());
  bool const path_exists = std::filesystem::exists(path_);
  bool const bak_exists = std::filesystem::exists(bak_path_);
  std::vector<std::string> unreadable;
  bool partly = false;

  // Returns nothing on success and the error text on failure, and records the failed file so it
  // can be kept aside; partly keeps the value from the last successful read.
  auto read = [&](std::string const& file) -> std::optional<std::string> {
    try {
      partly = ReadFile(file);
      return std::nullopt;
    } catch (std::exception const& e) {
      unreadable.push_back(file);
      return std::string(e.what());
    }
  };

  std::optional<std::string> error;
  // Tracks which file the final error belongs to: if the path fails and the bak path then fails
  // too, the bak path's error is reported.
  std::string const* last = &path_;
  if (path_exists) {
    error = read(path_);
    if (error && bak_exists) {
      Log::Warn() << "Failed to load storage from " << Quoted(path_) << " [" << *error
                  << "], let's try to load " << Quoted(bak_path_) << std::endl;
      last = &bak_path_;
      error = read(bak_path_);
    }
  } else if (bak_exists) {
    Log::Warn() << "Can't find storage " << Quoted(path_) << ", let's try to load "
                << Quoted(bak_path_) << std::endl;
    last = &bak_path_;
    error = read(bak_path_);
  } else {
    Log::Warn() << "Can't find storage " << Quoted(path_) << " nor " << Quoted(bak_path_)
                << ", new one will be created on request" << std::endl;
  }
  bool const failed = error.has_value();
  if (failed) {
    Log::Error() << "Failed to load storage from " << Quoted(*last) << " [" << *error
                 << "], new one will be created on request" << std::endl;
  }

  // From here on, record changes schedule saves; a Clear below that empties a partly filled tree
  // schedules one.
  loaded_ = true;
  if (failed) {
    // Drops whatever a failed unpack left half filled, so the tree starts empty.
    users_.Clear();
    // The first save would replace what could not be read; a person may still
    // be able to recover it.
    for (auto const& file : unreadable) KeepAside(file, false);
  }
  // Without a snapshot the next save writes, at the latest the one at
  // shutdown: the file then no longer holds what could not be read.
  if (!partly) snapshot_ = std::make_shared<nlohmann::json const>(data_.ToJson());
}

bool Storage::ReadFile(std::string const& file) {
  std::ifstream in(file, std::ios::binary);
  // Every failure leaves by exception; Load's read lambda turns it into an error text.
  if (!in.is_open()) throw std::runtime_error("Failed to open file " + Quoted(file));
  try {
    // One value from the start; what follows it is not examined.
    nlohmann::json const json = jsonpack::ReadJson(in);
    // Cleared before unpacking because OnRecordSkipped appends to this list while Unpack runs.
    skipped_.clear();
    data_.Unpack(json);
  } catch (std::exception const& e) {
    std::string text = "Failed to load " + Quoted(file);
    // An exception with an empty text gets no trailing colon, only the file name.
    if (*e.what() != '\0') text += std::string(": ") + e.what();
    throw std::runtime_error(text);
  }
  if (skipped_.empty()) return false;
  for (auto const& error : skipped_) {
    Log::Warn() << "Skipped unreadable record of storage " << Quoted(file) << " [" << error << "]" << std::endl;
  }
  skipped_.clear();
  // The next save leaves the skipped records out; a copy of the file keeps
  // them for a person to recover.
  KeepAside(file, true);
  return true;
}

// Only collects the texts; ReadFile logs them once the unpack is over.
void Storage::OnRecordSkipped(jsonpack::Object::Exception const& error) { skipped_.emplace_back(error.what()); }

// A failure to keep the file aside is logged and the load goes on; an empty name means there was
// no regular file there, so nothing is logged.
void Storage::KeepAside(std::string const& file, bool copy) {
  std::string aside;
  try {
    aside = storage_file::KeepAside(file, copy);
  } catch (std::exception const& e) {
    Log::Error() << "Failed to keep unreadable storage " << Quoted(file) << " aside [" << e.what()
                 << "]" << std::endl;
    return;
  }
  if (aside.empty()) return;
  if (copy) {
    Log::Warn() << "Storage " << Quoted(file) << " with unreadable records copied to " << Quoted(aside)
                << std::endl;
  } else {
    Log::Warn() << "Unreadable storage " << Quoted(file) << " kept as " << Quoted(aside) << std::endl;
  }
}

void Storage::OnRecordChanged() {
  // Records change while the tree is unpacked or while saving is off; neither schedules a write.
  if (loaded_ && save_enabled_) ScheduleSave(timing_.save_delay, true);
}

void Storage::EnableSave(bool on) {
  if (on == save_enabled_) return;
  save_enabled_ = on;
  if (on) {
    // Picks up changes made while saving was off; if there were none, SaveStep finds the snapshot
    // equal and writes nothing.
    OnRecordChanged();
    return;
  }
  // Clearing the flag lets the next change schedule again once saving is back on; a write already
  // running is not stopped.
  save_scheduled_ = false;
  timers_->delay.cancel();
  save_request_.reset();
  timers_->throttle.cancel();
}

void Storage::ScheduleSave(Clock::duration delay, bool async) {
  // Debounce: changes at 0 s, 0.3 s and 0.8 s with a 1 s delay all join the first schedule and
  // give one save at 1 s.
  if (save_scheduled_) return;
  save_scheduled_ = true;
  auto action = TieHandler(
      [this, async] {
        save_scheduled_ = false;
        if (async) {
          AsyncSave();
        } else {
          Save();
        }
      },
      lifetime_);
  // A zero delay posts the action instead of starting the timer.
  if (delay == Clock::duration::zero()) {
    asio::post(*io_, action);
    return;
  }
  timers_->delay.expires_after(delay);
  timers_->delay.async_wait(TieHandler(
      [action](std::error_code const& ec) {
        // A cancelled timer reports an error code, so a save cancelled by EnableSave(false) does
        // not run.
        if (!ec) action();
      },
      lifetime_));
}

void Storage::AsyncSave() {
  // Each call replaces the token, so a write already running can later tell that a newer request
  // arrived; with a request already pending, the round on its way picks the new one up.
  bool const pending = save_request_ != nullptr;
  save_request_ = std::make_shared<char>(0);
  if (!pending) ProceedAsyncSave();
}

void Storage::ProceedAsyncSave() {
  // A running write calls back here when it ends; a second one started now
  // could land after the newer content.
  if (!save_request_ || writing_) return;
  // Example: a write finished at 10 s with a 5 s minimum interval makes earliest_next_save_ 15 s,
  // so a request at 12 s waits on the throttle timer until 15 s.
  if (Clock::now() < earliest_next_save_) {
    timers_->throttle.expires_at(earliest_next_save_);
    timers_->throttle.async_wait(TieHandler(
        [this](std::error_code const& ec) {
          if (!ec) SaveStep();
        },
        lifetime_));
    return;
  }
  SaveStep();
}

void Storage::SaveStep() {
  // A weak copy: if AsyncSave replaces the token during the write, this one expires and
  // OnWriteDone keeps the newer request.
  std::weak_ptr<void> request = save_request_;
  nlohmann::json packed = data_.ToJson();
  // Compared before Touch, so content that did not change neither advances the revision nor
  // writes.
  if (snapshot_ && *snapshot_ == packed) {
    save_request_.reset();
    return;
  }
  data_.Touch();
  // Packed again after Touch so the snapshot holds the new revision and birth that the next
  // comparison will also see.
  snapshot_ = std::make_shared<nlohmann::json const>(data_.ToJson());

  auto tracker = std::make_shared<WriteTracker>();
  tracker->deadline = Clock::now() + timing_.write_timeout;
  running_write_ = tracker;
  // The tracker is marked finished only when the job's last copy of the finisher is dropped.
  auto finisher = std::make_shared<WriteFinisher>([tracker] { tracker->Finish(); });
  writing_ = true;

  AsyncJob(
      io_,
      [json = snapshot_, path = path_, bak_path = bak_path_, preserver = preserver_exe_, finisher] {
        SaveToFile(json, path, bak_path, preserver);
        return true;
      },
      TieHandler(
          [this, request](std::optional<bool> result, bool, std::string const& error) {
            OnWriteDone(request, result, error);
          },
          lifetime_),
      timing_.write_timeout);
}

void Storage::OnWriteDone(std::weak_ptr<void> const& request, std::optional<bool> result,
                          std::string const& error) {
  writing_ = false;
  if (!result) {
    // Fatal on purpose: the run loop ends the daemon, and its restart reloads
    // what is really on disk.
    throw std::runtime_error("Failed to preserver cfg [" + path_ + "]: " + error);
  }
  // Measured from the end of the write, not from its start.
  earliest_next_save_ = Clock::now() + timing_.min_save_interval;
  // Not expired means no request arrived during the write; otherwise the newer request stays and
  // starts another round.
  if (!request.expired()) save_request_.reset();
  ProceedAsyncSave();
}

void Storage::Save() {
  // Uses the same snapshot comparison and Touch as SaveStep, but writes on the calling thread.
  nlohmann::json packed = data_.ToJson();
  if (snapshot_ && *snapshot_ == packed) return;
  data_.Touch();
  snapshot_ = std::make_shared<nlohmann::json const>(data_.ToJson());
  SaveToFile(snapshot_, path_, bak_path_, preserver_exe_);
  earliest_next_save_ = Clock::now() + timing_.min_save_interval;
}

void Storage::SaveToFile(std::shared_ptr<nlohmann::json const> json, std::string const& path,
                         std::string const& bak_path, std::string const& preserver_exe) {
  std::lock_guard<std::mutex> lock(storage_file::Mutex());
  // The content goes to the bak path first; a crash during this write leaves the old file at the
  // path, which Load tries first.
  storage_file::WriteDurably(bak_path, json->dump());
  // The rename replaces the path as a whole, so the path holds either the old or the new complete
  // file.
  std::filesystem::rename(bak_path, path);
  // Makes the rename itself durable; the preserver then runs only on a file already in place.
  storage_file::SyncDirectoryOf(path);
  if (!preserver_exe.empty()) storage_file::RunPreserver(preserver_exe, path);
}

// ---------------------------------------------------------------- Data

Storage::Data::Data(Storage& storage, Users& users, std::string stamp)
    : Object({{"users", &users, false},
              {"stamp", jsonpack::Ref(stamp_), false},
              {"revision", jsonpack::Ref(revision_), false},
              {"birth", jsonpack::Ref(birth_), false}}),
      storage_(storage),
      stamp_(std::move(stamp)) {}

void Storage::Data::Touch() {
  // Birth is set only on the first write: a new tree goes from revision 0 to 1 and gets the
  // current time, while a loaded tree at revision 7 goes to 8 with its birth kept.
  if (revision_ == 0) birth_ = static_cast<std::uint32_t>(std::time(nullptr));
  ++revision_;
}

void Storage::Data::DoUnpack(nlohmann::json const& json) {
  // Every write carries the writer's stamp, also after a load that failed
  // halfway.
  try {
    // The stamp read from the file is always replaced by this process's own stamp, also when the
    // unpack throws.
    Object::DoUnpack(json);
  } catch (...) {
    stamp_ = storage_.stamp_;
    throw;
  }
  stamp_ = storage_.stamp_;
}

}  // namespace qorv
