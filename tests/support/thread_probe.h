// thread_probe.h - what the kernel reports about one thread of this process
// (/proc/self/task/<tid>), so that a test can wait until a thread is
// blocked, or count how often it woke and how much processor time it used.
//
//   const long tid = tqtest::current_tid();          // on the thread itself
//   ...
//   ASSERT_TRUE(tqtest::wait_blocked(tid));          // asleep in a wait
//   tqtest::ThreadStat s = tqtest::thread_stat(tid);
//
// A voluntary context switch is counted each time the thread gives up the
// processor because it waits (a blocking call, a lock); a thread that spins
// or is only preempted adds none. Linux only; needs the C++ standard
// library.
#ifndef TQ_TESTS_SUPPORT_THREAD_PROBE_H
#define TQ_TESTS_SUPPORT_THREAD_PROBE_H

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/wait.h"

namespace tqtest {

// The kernel's id of the calling thread.
inline long current_tid() {
  return syscall(SYS_gettid);
}

struct ThreadStat {
  bool alive = false;   // the thread exists (its other fields are valid)
  char state = '?';     // 'R' running or runnable, 'S'/'D' waiting, ...
  long voluntary = -1;  // voluntary context switches so far
  long cpu_ticks = -1;  // user + system time, in clock ticks (sysconf(_SC_CLK_TCK))
};

inline ThreadStat thread_stat(long tid) {
  ThreadStat s;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(dir + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return s;
  // "tid (name) state ppid ...": the name may hold spaces and parentheses,
  // so the fields are counted from the last ')'. utime and stime are the
  // 14th and 15th fields, the 12th and 13th after the state.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(text.substr(close + 1));
  std::string skip;
  long utime = 0, stime = 0;
  fields >> s.state;
  for (int i = 0; i < 10; ++i) fields >> skip;
  fields >> utime >> stime;
  if (!fields) return s;
  s.cpu_ticks = utime + stime;
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = std::stol(line.substr(24));
  s.alive = s.voluntary >= 0;
  return s;
}

inline bool thread_alive(long tid) {
  return thread_stat(tid).alive;
}

// Waits until the thread is asleep and stays asleep: two looks a
// millisecond apart both find it waiting, with no wake-up between them.
// False when the thread is gone or never settled within limit.
inline bool wait_blocked(long tid, std::chrono::milliseconds limit = kWaitLimit) {
  ThreadStat last = thread_stat(tid);
  return wait_until(
             [&] {
               const ThreadStat now = thread_stat(tid);
               const bool settled =
                   now.alive && last.alive && (now.state == 'S' || now.state == 'D') &&
                   (last.state == 'S' || last.state == 'D') && now.voluntary == last.voluntary;
               last = now;
               return settled || !now.alive;
             },
             limit) &&
         last.alive;
}

}  // namespace tqtest

#endif  // TQ_TESTS_SUPPORT_THREAD_PROBE_H
