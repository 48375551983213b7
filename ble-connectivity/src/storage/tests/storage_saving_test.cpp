// Saving on a real io_context with short delays: when the file is written,
// what a failed write does, and the order of the last writes at shutdown.

#include <signal.h>
#include <sys/stat.h>

// A standard header first: asio picks its allocator from what the standard
// library has announced so far, and every unit must pick the same one.
#include <cstddef>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "storage/storage.h"
#include "storage/storage_file.h"
#include "temp_dir.h"

namespace qorv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using BtIface = Storage::Users::User::BtIfaces::BtIface;
using Reservation = BtIface::Reservation;
using Address = bt_drivers::DeviceTypes::Address;

// Fixture for the saving tests: every test gets its own event loop and a fresh temporary directory
// holding the storage file and its backup, and drives the loop itself through RunUntil and RunFor.
class StorageSaving : public ::testing::Test {
 protected:
  // Kills the preserver that the hanging test leaves running, using the pid its script wrote; the
  // check on an empty pid covers a script that never got that far.
  ~StorageSaving() override {
    if (!hung_pid_file_.empty()) {
      std::string pid = testing::ReadFile(hung_pid_file_);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  // Each test uses short timings: a 20 ms save delay, at least 300 ms between two writes and a 2 s
  // write timeout. The default passes an empty preserver string.
  std::unique_ptr<Storage> Open(std::string const& preserver = "") {
    auto storage = std::make_unique<Storage>(io_, path_, bak_, preserver, "1.1.1.test");
    Storage::Timing timing;
    timing.save_delay = 20ms;
    timing.min_save_interval = 300ms;
    timing.write_timeout = 2s;
    storage->SetTiming(timing);
    return storage;
  }

  // The script gets a shell shebang and mode 0755, so Storage can launch it directly as the
  // preserver.
  std::string Script(std::string const& name, std::string const& body) {
    std::string file = dir_.File(name);
    testing::WriteFile(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }

  // Finds or creates user "u" and interface "i", then adds one connection reservation whose
  // context is n. Every call is a change that schedules a save, and the optional holds the id
  // returned by Add.
  static std::optional<BtIface::Id> AddReservation(Storage& storage, int n) {
    auto& users = storage.GetUsers();
    auto user = users.Find("u") ? users.Find("u") : users.Add("u");
    auto entry = user->GetBtIfaces().Find("i") ? user->GetBtIfaces().Find("i") : user->GetBtIfaces().Add("i");
    return entry->Add(std::make_shared<Reservation>(Reservation::kConnection, json(n), Address()));
  }

  // Gives 0 while the file is missing or empty, so polling before the first write simply reads 0.
  std::uint32_t FileRevision() const {
    std::string content = testing::ReadFile(path_);
    if (content.empty()) return 0;
    return json::parse(content).at("revision").get<std::uint32_t>();
  }

  // Runs the loop until `done` holds or `limit` has passed; an exception
  // from a handler leaves as it leaves the daemon's run loop.
  template <typename Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds limit = 20000ms) {
    // run_for leaves the context stopped once it has no work, so restart comes before each 5 ms
    // slice, or later slices would return at once.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_->restart();
      io_->run_for(5ms);
    }
    return true;
  }

  void RunFor(std::chrono::milliseconds time) {
    // The predicate never holds, so the loop runs for the whole time and the false result is
    // dropped.
    RunUntil([] { return false; }, time);
  }

  // A shared pointer, so the failure test can swap in a new loop after a handler has thrown out of
  // this one.
  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  testing::TempDir dir_;
  // Declared after dir_, so the directory exists before these paths are built from it.
  std::string path_ = dir_.File("storage.json");
  std::string bak_ = dir_.File("storage.json.bak");
  std::string hung_pid_file_;
};

TEST_F(StorageSaving, a_change_is_written_after_the_delay_with_revision_1_and_birth) {
  auto storage = Open();
  // Wall-clock seconds taken before the change; the recorded birth may not be earlier than this.
  auto const before = static_cast<std::uint32_t>(std::time(nullptr));
  auto const changed = std::chrono::steady_clock::now();
  AddReservation(*storage, 1);
  RunFor(10ms);
  // Only a look taken before the delay has passed can tell; a slow machine
  // may get here later.
  bool const early = std::filesystem::exists(path_);
  // The early look only counts when under 20 ms has passed since the change.
  if (std::chrono::steady_clock::now() - changed < 20ms) {
    EXPECT_FALSE(early) << "written before the delay";
  }
  ASSERT_TRUE(RunUntil([&] { return FileRevision() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - changed, 20ms);
  json file = json::parse(testing::ReadFile(path_));
  EXPECT_GE(file.at("birth").get<std::uint32_t>(), before);
  EXPECT_EQ(file.at("users"), json::parse(R"({"u":{"bt-ifaces":{"i":{"reservations":{"1":{"context":1,"type":"connection"}}}}}})"));
  // The file bytes must equal the compact dump of the parsed content, so the file holds no
  // indentation.
  EXPECT_EQ(testing::ReadFile(path_), file.dump());
  // A first write makes no backup.
  EXPECT_FALSE(std::filesystem::exists(bak_));
  storage->EnableSave(false);
}

TEST_F(StorageSaving, a_change_undone_before_the_save_writes_nothing) {
  auto storage = Open();
  auto id = AddReservation(*storage, 1);
  storage->GetUsers().Remove("u");
  ASSERT_TRUE(id);
  // 200 ms is ten times the save delay, so any save would have happened by now.
  RunFor(200ms);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(storage->GetData().GetRevision(), 0u);
}

TEST_F(StorageSaving, writes_keep_the_minimum_gap_and_a_burst_costs_one_write) {
  auto storage = Open();
  AddReservation(*storage, 1);
  ASSERT_TRUE(RunUntil([&] { return FileRevision() == 1; }));
  // Taken after the poll has seen revision 1, which is later than the write itself, so the
  // measured gap is shorter than the real one.
  auto const first = std::chrono::steady_clock::now();
  AddReservation(*storage, 2);
  AddReservation(*storage, 3);
  AddReservation(*storage, 4);
  // Three changes in a row, and then a wait for the next write.
  ASSERT_TRUE(RunUntil([&] { return FileRevision() >= 2; }));
  auto const gap = std::chrono::steady_clock::now() - first;
  // 280 rather than 300 ms leaves room for the poll's lateness in noticing the first write.
  EXPECT_GE(gap, 280ms);
  // Longer than another full interval: revision 2 staying in place shows that the three changes
  // cost one write, and that write holds all four reservations.
  RunFor(400ms);
  EXPECT_EQ(FileRevision(), 2u);
  EXPECT_EQ(json::parse(testing::ReadFile(path_))["users"]["u"]["bt-ifaces"]["i"]["reservations"].size(), 4u);
  storage->EnableSave(false);
}

TEST_F(StorageSaving, with_saving_off_changes_wait_for_the_final_save_at_destruction) {
  auto storage = Open();
  storage->EnableSave(false);
  AddReservation(*storage, 1);
  RunFor(150ms);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The final save runs inside the destructor, so the file holds revision 1 without another turn
  // of the loop.
  storage.reset();
  EXPECT_EQ(FileRevision(), 1u);
}

TEST_F(StorageSaving, switching_saving_back_on_saves_what_changed_meanwhile) {
  auto storage = Open();
  storage->EnableSave(false);
  AddReservation(*storage, 1);
  storage->EnableSave(true);
  ASSERT_TRUE(RunUntil([&] { return FileRevision() == 1; }));
  storage->EnableSave(false);
}

TEST_F(StorageSaving, the_final_save_lands_after_a_write_still_running) {
  auto storage = Open();
  // Hold the file lock so that the first write waits on its worker thread.
  std::mutex m;
  std::condition_variable cv;
  bool locked = false, release = false;
  // The holder thread keeps storage_file::Mutex until release is set, which blocks the storage's
  // write on its worker thread.
  std::thread holder([&] {
    std::lock_guard<std::mutex> file_lock(storage_file::Mutex());
    std::unique_lock<std::mutex> lock(m);
    locked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    // No change is made until the holder really owns the file lock.
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return locked; });
  }
  AddReservation(*storage, 1);
  // The write of revision 1 has started (its content took the revision) and
  // waits for the lock.
  ASSERT_TRUE(RunUntil([&] { return storage->GetData().GetRevision() == 1; }));
  AddReservation(*storage, 2);
  // Releases the lock after 150 ms, while the main thread is already waiting inside
  // storage.reset().
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  });
  storage.reset();  // waits for the running write, then writes revision 2
  releaser.join();
  holder.join();
  EXPECT_EQ(FileRevision(), 2u);
  EXPECT_EQ(json::parse(testing::ReadFile(path_))["users"]["u"]["bt-ifaces"]["i"]["reservations"].size(), 2u);
}

TEST_F(StorageSaving, the_preserver_gets_exactly_the_path_once_per_write) {
  std::string log = dir_.File("preserver.log");
  // The script appends its argument count and first argument to the log, so every launch adds one
  // line.
  auto storage = Open(Script("preserve", "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + log + "'"));
  AddReservation(*storage, 1);
  ASSERT_TRUE(RunUntil([&] { return FileRevision() == 1; }));
  // The preserver runs after the rename, on a machine that may be slow.
  ASSERT_TRUE(RunUntil([&] { return !testing::ReadFile(log).empty(); }));
  // A short extra run catches any second launch before the log is checked.
  RunFor(50ms);
  EXPECT_EQ(testing::ReadFile(log), "1|" + path_ + "\n");
  storage->EnableSave(false);
}

// One failing preserver and the tail of the error it must produce.
struct FailureRow {
  char const* name;
  char const* script;  // empty: a preserver that does not exist
  std::string expected_tail;
};

TEST_F(StorageSaving, a_failed_write_leaves_the_loop_with_the_preserver_error) {
  std::string const missing = dir_.File("no-such-preserver");
  std::string const exiting = dir_.File("exit3");
  FailureRow const rows[] = {
      {"exit code 3", "exit 3", "Failed launch of [" + exiting + " " + path_ + "]; rc = 3"},
      {"killed by SIGKILL", "kill -9 $$", "Failed launch of [" + dir_.File("killed") + " " + path_ + "]; rc = 137"},
      {"cannot be started", "", "Failed launch of [" + missing + " " + path_ + "]: No such file or directory"},
  };
  // For every row the old file is removed and a new storage is opened, so each write starts from
  // the same state.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string exe = missing;
    // The row name picks the script's file name, which must match the path written in
    // expected_tail.
    if (*row.script != '\0') exe = Script(std::string(row.name) == "exit code 3" ? "exit3" : "killed", row.script);
    std::filesystem::remove(path_);
    auto storage = Open(exe);
    AddReservation(*storage, 1);
    std::string error;
    try {
      // The failed write's error leaves run_for as a runtime_error. If none comes within 20 s,
      // error stays empty and the expectation fails.
      RunUntil([] { return false; }, 20000ms);
    } catch (std::runtime_error const& e) {
      error = e.what();
    }
    // A preserver killed by SIGKILL is reported as rc = 137, that is 128 + 9.
    EXPECT_EQ(error, "Failed to preserver cfg [" + path_ + "]: " + row.expected_tail);
    storage->EnableSave(false);
    storage.reset();
    // Each row starts on a new loop, not on the one a handler has thrown out of.
    io_ = std::make_shared<asio::io_context>();
  }
}

TEST_F(StorageSaving, a_hanging_preserver_times_out_and_the_final_save_does_not_wait_for_it) {
  // Set first, so the fixture's destructor kills the sleeping preserver even if an assertion
  // fails.
  hung_pid_file_ = dir_.File("hung.pid");
  // exec makes sleep take over the shell's pid, so the pid written is the process that must be
  // killed.
  auto storage = Open(Script("hang", "echo $$ > '" + hung_pid_file_ + "'\nexec sleep 30"));
  Storage::Timing timing;
  timing.save_delay = 20ms;
  timing.write_timeout = 300ms;
  storage->SetTiming(timing);
  AddReservation(*storage, 1);
  std::string error;
  try {
    RunUntil([] { return false; }, 20000ms);
  } catch (std::runtime_error const& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Failed to preserver cfg [" + path_ + "]: timeout");
  // A change made after the timeout, still waiting when the storage is destroyed.
  AddReservation(*storage, 2);
  auto const start = std::chrono::steady_clock::now();
  storage.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the preserver's 30 s
  EXPECT_EQ(FileRevision(), 1u);  // the hung write's content stays
}

TEST_F(StorageSaving, a_file_that_cannot_be_read_is_kept_aside_and_loading_starts_empty) {
  testing::WriteFile(path_, "{\"users\": {broken");
  testing::WriteFile(bak_, "[1,");
  auto storage = Open();
  EXPECT_FALSE(storage->GetData().ToJson().contains("users"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(bak_));
  std::map<std::string, std::string> kept;
  // Collects every file left in the directory, keyed by name in sorted order.
  for (auto const& entry : std::filesystem::directory_iterator(dir_.Path())) {
    kept[entry.path().filename().string()] = testing::ReadFile(entry.path().string());
  }
  // Only the two files set aside remain. In sorted order "storage.json.bak.unreadable." comes
  // before "storage.json.unreadable." because 'b' sorts before 'u'.
  ASSERT_EQ(kept.size(), 2u);
  auto it = kept.begin();
  EXPECT_EQ(it->first.rfind("storage.json.bak.unreadable.", 0), 0u) << it->first;
  EXPECT_EQ(it->second, "[1,");
  ++it;
  EXPECT_EQ(it->first.rfind("storage.json.unreadable.", 0), 0u) << it->first;
  EXPECT_EQ(it->second, "{\"users\": {broken");
  storage->EnableSave(false);
}

}  // namespace
}  // namespace qorv
