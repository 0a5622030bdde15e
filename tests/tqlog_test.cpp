// tqlog_test.cpp - tq_log_set: without a function each diagnostic is the
// line on standard error it always was; with one, the function gets the
// level and the whole line (long ones too) and standard error nothing; the
// pair (function, argument) is replaced as one while other threads report;
// and errno survives a diagnostic, also when the function changes it or
// standard error is closed.

#include "tq_log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tqreport_int.h"
#include "support/wait.h"
#include "tq.h"

namespace {

struct Line {
  int32_t level;
  std::string text;
};

struct Collector {
  std::mutex lock;
  std::vector<Line> lines;
};

void collect(void *arg, int32_t level, const char *text) {
  auto *c = static_cast<Collector *>(arg);
  std::lock_guard<std::mutex> guard(c->lock);
  c->lines.push_back({level, text});
  errno = EIO;  // the library must put errno back
}

// Restores standard error as the destination after each test.
class TqLog : public testing::Test {
 protected:
  void TearDown() override { tq_log_set(nullptr, nullptr); }
};

// A path in a fresh directory, removed with it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tqlog_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)system(("rm -rf " + dir_).c_str()); }
  std::string path(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Diagnostics the library makes from its different layers, each with its
// line and level.
struct Diagnostic {
  const char *what;
  void (*make)(const TempDir &dir);
  std::string (*line)(const TempDir &dir);
  int32_t level;
};

const Diagnostic kDiagnostics[] = {
    {"reference count back to 0",
     [](const TempDir &) {
       tq_refcnt r;
       tq_refcnt_init(
           &r, [](void *) {}, nullptr);
       tq_refcnt_dec(&r);
       tq_refcnt_dec(&r);
       tq_refcnt_inc(&r);
       tq_refcnt_destroy(&r);
     },
     [](const TempDir &) { return std::string("Ref. counter incremented to 0!"); }, TQ_LOG_ERROR},
    {"no daemon at the path",
     [](const TempDir &dir) { EXPECT_EQ(tq_init_ex(dir.path("none").c_str()), nullptr); },
     [](const TempDir &) {
       return std::string("connect error for client socket: ") + strerror(ENOENT);
     },
     TQ_LOG_ERROR},
    {"a file where the daemon's socket goes",
     [](const TempDir &dir) {
       const std::string p = dir.path("file");
       close(open(p.c_str(), O_CREAT | O_WRONLY, 0600));
       EXPECT_LT(tq_server_socket_init(p.c_str()), 0);
     },
     [](const TempDir &dir) {
       return "bind() error for notify socket: " + dir.path("file") + " exists and is not a socket";
     },
     TQ_LOG_ERROR},
};

TEST_F(TqLog, EachDiagnosticGoesToStderrOrToTheFunction) {
  for (const Diagnostic &d : kDiagnostics) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    // Without a function: the line on standard error, as it stands.
    testing::internal::CaptureStderr();
    d.make(dir);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), d.line(dir) + "\n");

    // With one: the level and the line without its end; nothing on stderr.
    TempDir dir2;
    Collector c;
    tq_log_set(collect, &c);
    testing::internal::CaptureStderr();
    d.make(dir2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].level, d.level);
    EXPECT_EQ(c.lines[0].text, d.line(dir2));

    // NULL puts standard error back.
    tq_log_set(nullptr, &c);
    TempDir dir3;
    testing::internal::CaptureStderr();
    d.make(dir3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), d.line(dir3) + "\n");
    EXPECT_EQ(c.lines.size(), 1u);
  }
}

// A line longer than any the library makes today still arrives whole.
TEST_F(TqLog, LongLineArrivesWhole) {
  Collector c;
  tq_log_set(collect, &c);
  const std::string name(5000, 'n');
  tq_report_at(TQ_LOG_WARNING, "lost %s[%d]\n", name.c_str(), -3);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].level, TQ_LOG_WARNING);
  EXPECT_EQ(c.lines[0].text, "lost " + name + "[-3]");
}

// errno after a diagnostic is the errno before it: with a function that
// sets errno, and with standard error closed (the write fails with EBADF).
TEST_F(TqLog, DiagnosticKeepsErrno) {
  Collector c;
  tq_log_set(collect, &c);
  errno = ENOSPC;
  tq_report_errno("with a function");
  EXPECT_EQ(errno, ENOSPC);
  errno = EACCES;
  tq_report("%s\n", "formatted");
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].text, std::string("with a function: ") + strerror(ENOSPC));

  tq_log_set(nullptr, nullptr);
  fflush(stderr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  close(2);
  setvbuf(stderr, nullptr, _IONBF, 0);
  errno = ENOSPC;
  tq_report_errno("closed stderr");
  const int after_errno_report = errno;
  errno = EACCES;
  tq_report("%s\n", "closed stderr");
  const int after_report = errno;
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(after_errno_report, ENOSPC);
  EXPECT_EQ(after_report, EACCES);
}

struct Tagged {
  std::atomic<int> *wrong;
  std::atomic<int> *seen;
  std::atomic<int> *turns;  // diagnostics that got the other pair than the last one did
  int tag;
};

// The pair the last diagnostic of this thread got.
thread_local int last_tag = 0;

void note_tag(Tagged *t, int got) {
  if (last_tag != 0 && last_tag != got) t->turns->fetch_add(1);
  last_tag = got;
  t->seen->fetch_add(1);
}

void tagged_a(void *arg, int32_t, const char *) {
  auto *t = static_cast<Tagged *>(arg);
  if (t->tag != 1) t->wrong->fetch_add(1);
  note_tag(t, 1);
}

void tagged_b(void *arg, int32_t, const char *) {
  auto *t = static_cast<Tagged *>(arg);
  if (t->tag != 2) t->wrong->fetch_add(1);
  note_tag(t, 2);
}

// Threads report while another flips between two (function, argument)
// pairs: no diagnostic ever reaches one function with the other's argument.
TEST_F(TqLog, PairIsReplacedAsOne) {
  std::atomic<int> wrong{0}, seen{0}, turns{0};
  Tagged a{&wrong, &seen, &turns, 1}, b{&wrong, &seen, &turns, 2};
  // A function is installed before the reporters start and until they have
  // stopped, so that none writes to standard error.
  tq_log_set(tagged_a, &a);
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int i = 0; i < 4; ++i) {
    reporters.emplace_back([&] {
      while (!stop.load()) tq_report("x\n");
    });
  }
  // Flips until the reporters have seen the pair change under them often
  // enough, however the threads are scheduled: on a loaded machine they
  // can make many diagnostics while the flipping thread waits for a CPU,
  // and those test nothing.
  constexpr int kTurns = 100;
  const auto end = std::chrono::steady_clock::now() + tqtest::kWaitLimit;
  for (int i = 0;
       (seen.load() < 20000 || turns.load() < kTurns) && std::chrono::steady_clock::now() < end;
       ++i) {
    if (i % 2 == 0)
      tq_log_set(tagged_b, &b);
    else
      tq_log_set(tagged_a, &a);
  }
  stop.store(true);
  for (auto &t : reporters) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(seen.load(), 20000);
  EXPECT_GE(turns.load(), kTurns);
}

// The function may change the destination from inside a diagnostic.
void replace_self(void *arg, int32_t level, const char *text) {
  tq_log_set(collect, arg);
  collect(arg, level, text);
}

TEST_F(TqLog, FunctionMayCallTqLogSet) {
  Collector c;
  tq_log_set(replace_self, &c);
  tq_report("first\n");
  tq_report("second\n");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[1].text, "second");
}

}  // namespace
