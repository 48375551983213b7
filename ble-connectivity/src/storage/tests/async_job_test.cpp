/*
 * Checks AsyncJob, which runs a job off the loop and hands its outcome to a completion on the
 * given io_context: the job's value with finished true, an exception's text with finished false,
 * or "timeout" once the limit passes. Each test drives the loop from the test thread. Unlink on
 * the returned Link silences the completion, but merely dropping the Link does not. An expired
 * loop runs neither the job nor the completion.
 */
#include "storage/async_job.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qorv {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int calls = 0;
  std::optional<bool> result;
  bool finished = false;
  std::string error;
  std::thread::id thread;
};

class AsyncJobTest : public ::testing::Test {
 protected:
  // The completion records into outcome_ through this, so the fixture must outlive every loop run
  // that can deliver it.
  AsyncJobCompletion Record() {
    return [this](std::optional<bool> result, bool finished, std::string const& error) {
      ++outcome_.calls;
      outcome_.result = result;
      outcome_.finished = finished;
      outcome_.error = error;
      outcome_.thread = std::this_thread::get_id();
    };
  }

  // Runs the loop until `done` holds or two seconds have passed.
  template <typename Pred>
  void RunUntil(Pred done) {
    auto const deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the context stopped once it runs out of work, so restart is needed before
      // each further run.
      io_->restart();
      io_->run_for(10ms);
    }
  }

  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  Outcome outcome_;
};

struct JobRow {
  char const* name;
  std::function<bool()> job;
  std::optional<bool> result;
  bool finished;
  char const* error;
};

TEST_F(AsyncJobTest, outcome_of_the_job_reaches_the_completion_once_on_the_loop) {
  const JobRow rows[] = {
      {"returns true", [] { return true; }, true, true, ""},
      {"returns false", [] { return false; }, false, true, ""},
      {"throws a std::exception", []() -> bool { throw std::runtime_error("disk full"); }, std::nullopt,
       false, "disk full"},
      {"throws something else", []() -> bool { throw 42; }, std::nullopt, false, ""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = Outcome();
    // The returned Link is dropped at once, and the completion must still arrive.
    AsyncJob(io_, row.job, Record(), 5s);
    RunUntil([&] { return outcome_.calls > 0; });
    // A further 20 ms on the loop gives a second, wrong delivery the chance to show in calls.
    io_->restart();
    io_->run_for(20ms);
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_EQ(outcome_.result, row.result);
    EXPECT_EQ(outcome_.finished, row.finished);
    EXPECT_EQ(outcome_.error, row.error);
    // The completion must run on the thread that runs the loop, which here is the test thread.
    EXPECT_EQ(outcome_.thread, std::this_thread::get_id());
  }
}

TEST_F(AsyncJobTest, a_job_beyond_its_timeout_reports_timeout_and_nothing_after) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> ended;
  auto job_ended = ended.get_future();
  AsyncJob(
      io_,
      [released, &ended] {
        released.wait();
        ended.set_value();
        return true;
      },
      Record(), 50ms);
  RunUntil([&] { return outcome_.calls > 0; });
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_EQ(outcome_.result, std::nullopt);
  EXPECT_FALSE(outcome_.finished);
  EXPECT_EQ(outcome_.error, "timeout");

  // The job can return true only now. job_ended guarantees it has finished before the loop runs
  // again, so a late delivery would be counted.
  release.set_value();
  job_ended.wait();
  io_->restart();
  io_->run_for(50ms);
  EXPECT_EQ(outcome_.calls, 1);
}

TEST_F(AsyncJobTest, unlinking_drops_the_completion_and_dropping_the_link_does_not) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Link link = AsyncJob(
      io_,
      [released] {
        released.wait();
        return true;
      },
      Record(), 5s);
  EXPECT_TRUE(link.IsLinked());
  // Unlinked while the job is still blocked, so its later result must be thrown away.
  link.Unlink();
  EXPECT_FALSE(link.IsLinked());
  release.set_value();
  io_->run_for(100ms);
  EXPECT_EQ(outcome_.calls, 0);

  AsyncJob(io_, [] { return true; }, Record(), 5s);  // link dropped at once
  RunUntil([&] { return outcome_.calls > 0; });
  EXPECT_EQ(outcome_.calls, 1);
}

TEST_F(AsyncJobTest, without_a_loop_neither_job_nor_completion_runs) {
  std::weak_ptr<asio::io_context> gone;
  {
    auto io = std::make_shared<asio::io_context>();
    gone = io;
  }
  bool ran = false;
  // The context was destroyed when io left its scope, so the weak pointer is already expired.
  Link link = AsyncJob(gone, [&ran] { return ran = true; }, Record(), 1s);
  EXPECT_FALSE(link.IsLinked());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(outcome_.calls, 0);
}

}  // namespace
}  // namespace qorv
