// wait.h - waiting for a condition instead of sleeping for a fixed time.
//
//   ASSERT_TRUE(tqtest::wait_until([&] { return seen.load() == 3; }));
//
// The condition is polled every millisecond (or every `step`) until it
// holds or the limit (generous by default: a loaded machine or a sanitizer build only
// makes the wait longer, never the test wrong) has passed. Needs only the
// C++ standard library.
#ifndef TQ_TESTS_SUPPORT_WAIT_H
#define TQ_TESTS_SUPPORT_WAIT_H

#include <chrono>
#include <thread>

namespace tqtest {

// The longest a test waits for something that is bound to happen.
constexpr std::chrono::milliseconds kWaitLimit{10000};

// True as soon as pred() holds; false when it still does not hold after
// limit (pred is asked once more at the end).
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kWaitLimit,
                std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tqtest

#endif  // TQ_TESTS_SUPPORT_WAIT_H
