/*
 * Exercises SerialQueue through async, sync, asyncAfter and startTimer. Delayed work and timers
 * run on a VirtualQueueClock that the test advances by hand, and one case uses the real clock.
 * Most checks follow an empty queue.sync([] {}). Tasks run one at a time in submission order, so
 * that call returns only after everything submitted before it has run. The test thread can then
 * read what the tasks wrote without racing them.
 */
#include "SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sidecar/testing/stderr_capture.h"
#include "sidecar/testing/temp_dir.h"

namespace pendrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records what ran, from any thread.
struct Trace {
  // Guards items: tasks on the queue's worker call add() while the test thread calls get().
  std::mutex mu;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard<std::mutex> guard(mu);
    items.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a comparison never reads the vector while a task
  // appends to it.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> guard(mu);
    return items;
  }
};

TEST(SerialQueue, TasksRunOneAtATimeInSubmissionOrderFromManyThreads) {
  SerialQueue queue("test.order");
  // Counts tasks inside their body. If a second task enters while one is still running, fetch_add
  // returns nonzero and overlapped latches.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(4);
  std::vector<int> order;  // touched only by the queue's tasks
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) {
        // Each value encodes its producer and index, e.g. producer 2's task 37 records 2037; the
        // loop below splits it with / 1000 and % 1000.
        queue.async([&, p, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          order.push_back(p * 1000 + i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  // The producers are joined, so all 2000 tasks are already queued ahead of this call.
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 2000u);
  // Each producer's tasks keep their relative order.
  for (int v : order) seen[v / 1000].push_back(v % 1000);
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    // Tasks from different producers may interleave, but each producer's indices must read 0..499
    // in order.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(SerialQueue, SyncWaitsRunsInPlaceOnItsOwnQueueAndPassesExceptionsBack) {
  SerialQueue queue("test.sync");
  int value = 0;
  queue.sync([&] { value = 1; });
  EXPECT_EQ(value, 1);

  bool inner = false;
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    queue.sync([&] { inner = true; });  // would wait for itself forever if queued
  });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.isCurrent());

  // The exception thrown in the task reaches the caller of sync.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  queue.sync([&] { value = 2; });  // the queue still works
  EXPECT_EQ(value, 2);
}

TEST(SerialQueue, AnErrorInAnAsyncTaskIsLoggedAndTheQueueGoesOn) {
  sidecar::testing::TempDir dir;
  // Redirects stderr into a file under a temporary directory so the queue's log line can be
  // searched.
  sidecar::testing::StderrCapture capture((dir / "stderr").string());
  SerialQueue queue("test.errors");
  queue.async([] { throw std::runtime_error("no device"); });
  int value = 0;
  queue.sync([&] { value = 1; });
  EXPECT_EQ(value, 1);
  // The expected line is "pendrel: ", the queue's name, ": task failed: ", then the exception's
  // what() text.
  EXPECT_TRUE(capture.contains("pendrel: test.errors: task failed: no device\n"));
}

TEST(SerialQueue, DelayedTasksRunByDeadlineThenSubmissionOrderOnAVirtualClock) {
  VirtualQueueClock clock;
  SerialQueue queue("test.delay", clock);
  Trace trace;
  queue.asyncAfter(milliseconds(300), [&] { trace.add("c300"); });
  queue.asyncAfter(milliseconds(150), [&] { trace.add("a150"); });
  queue.asyncAfter(milliseconds(150), [&] { trace.add("b150"); });
  // A zero delay is due at once, so "now" runs at the first barrier without any advance.
  queue.asyncAfter(milliseconds(0), [&] { trace.add("now"); });
  queue.sync([] {});
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"now"}));

  // At 149 ms none of the delayed tasks is due yet.
  clock.advance(milliseconds(149));
  queue.sync([] {});
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"now"}));

  // At 150 ms both 150 ms tasks are due. They run in submission order, and then comes the plain
  // task submitted afterwards.
  clock.advance(milliseconds(1));
  queue.async([&] { trace.add("after150"); });  // submitted once the 150 ms ones are due
  queue.sync([] {});
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"now", "a150", "b150", "after150"}));

  clock.advance(seconds(10));
  queue.sync([] {});
  EXPECT_EQ(trace.get().back(), "c300");
}

TEST(SerialQueue, DelayedTaskSubmittedFromATaskAndWokenWithoutAnotherSubmission) {
  VirtualQueueClock clock;
  SerialQueue queue("test.wake", clock);
  std::atomic<int> fired{0};
  // Schedules from inside a task on the queue, so the worker is already idle when the clock moves.
  queue.sync([&] { queue.asyncAfter(milliseconds(150), [&] { ++fired; }); });
  clock.advance(milliseconds(150));
  // Only the clock's wake-up can make the worker run it: nothing else is submitted.
  for (int i = 0; i < 5000 && fired == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(fired, 1);
}

TEST(SerialQueue, RepeatingTimerFiresEveryIntervalCollapsesMissedFiringsAndStops) {
  VirtualQueueClock clock;
  SerialQueue queue("test.timer", clock);
  std::vector<int64_t> firedAt;  // ms on the virtual clock; touched only on the queue
  auto nowMs = [&] { return std::chrono::duration_cast<milliseconds>(clock.now()).count(); };
  // With a first delay of 2 s and an interval of 2 s, firings land at 2000 and 4000 ms. Destroying
  // the returned handle stops the timer.
  auto timer = queue.startTimer(seconds(2), seconds(2), [&] { firedAt.push_back(nowMs()); });
  auto step = [&](milliseconds d) {
    clock.advance(d);
    queue.sync([] {});
  };
  step(milliseconds(1999));
  queue.sync([&] { EXPECT_TRUE(firedAt.empty()); });
  step(milliseconds(1));
  step(seconds(2));
  queue.sync([&] { EXPECT_EQ(firedAt, (std::vector<int64_t>{2000, 4000})); });

  // The queue falls 7 s behind: one firing, then back on the 2 s grid (12 s, 14 s).
  step(seconds(7));  // t = 11 s
  // Firings due at 6, 8 and 10 s collapse into a single one at 11 s.
  queue.sync([&] { EXPECT_EQ(firedAt, (std::vector<int64_t>{2000, 4000, 11000})); });
  step(seconds(1));  // t = 12 s
  // The grid is kept from the start, so the next firing is at 12 s, not at 11 + 2 = 13 s.
  queue.sync([&] { EXPECT_EQ(firedAt.back(), 12000); });

  timer.reset();
  step(seconds(10));
  // Ten more seconds after the reset add nothing: 2000, 4000, 11000 and 12000 remain.
  queue.sync([&] { EXPECT_EQ(firedAt.size(), 4u); });
}

TEST(SerialQueue, RealClockDelayIsNotCutShort) {
  SerialQueue queue("test.real");
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point ranAt;
  queue.asyncAfter(milliseconds(30), [&] {
    ranAt = std::chrono::steady_clock::now();
    done = true;
  });
  // Waits up to about 5 s of real time for the delayed task.
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(done);
  EXPECT_GE(ranAt - start, milliseconds(30));
}

TEST(SerialQueue, DestroyingTheQueueDropsPendingWorkAndWaitsForTheRunningTask) {
  VirtualQueueClock clock;
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  // The two pending closures hold copies of this pointer, so use_count shows whether they still
  // exist.
  auto dropped = std::make_shared<int>(0);
  {
    SerialQueue queue("test.stop", clock);
    queue.async([&] {
      started = true;
      std::this_thread::sleep_for(milliseconds(50));
      finished = true;
    });
    // The virtual clock is never advanced, so this task never becomes due.
    queue.asyncAfter(seconds(1), [dropped] { ++*dropped; });
    // Queued behind the 50 ms sleeper, so it is still pending when the queue is destroyed.
    queue.async([dropped] { ++*dropped; });
    while (!started) std::this_thread::yield();
  }
  // The destructor waited for the sleeping task to finish.
  EXPECT_TRUE(finished);
  EXPECT_EQ(*dropped, 0);
  EXPECT_EQ(dropped.use_count(), 1);  // the dropped tasks were destroyed
}

}  // namespace
}  // namespace pendrel
