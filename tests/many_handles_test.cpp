// Many blocking handles in one process: 500 handles, each with a
// subscriber callback and notifications flowing, fit a 32-bit address
// space (the cross builds run this under qemu-user) and, on a 64-bit host,
// an address-space limit sized for them (RLIMIT_AS, as `ulimit -v` sets
// it), because every library thread has a small stack of its own. And in a
// fresh process no library thread gets a malloc arena of its own (glibc
// reserves 64 MiB of address space for each thread that calls malloc or
// free), so that a handle in use reserves at most 1 MiB.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_daemon.h"
#include "support/pdus.h"
#include "support/wait.h"
#include "tq.h"
#include "tqd_process.h"

namespace {

constexpr int kHandles = 500;
// Address space allowed per handle on top of what the process had, KiB:
// a worker and up to three pool threads with their stacks and guard pages,
// the worker's receive area, and room for the fake daemon's buffers.
constexpr long kBudgetPerHandleKib = 2048;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long vm_kib() {
  FILE *f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  long pages = 0;
  if (std::fscanf(f, "%ld", &pages) != 1) pages = -1;
  std::fclose(f);
  return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// Set by each handle's callback. Global: a callback may still run after
// tq_destroy has returned.
std::atomic<bool> g_seen[kHandles];

void on_ntf(const char *, uint32_t, const char *, void *arg) {
  static_cast<std::atomic<bool> *>(arg)->store(true);
}

// Opens kHandles handles with a callback each, floods every one of them
// with notifications and waits until each has seen one. An empty text on
// success, else what went wrong.
std::string open_many() {
  tqtest::FakeDaemon d;
  std::vector<tq_handle *> hs;
  for (auto &s : g_seen) s.store(false);
  std::string error;
  for (int i = 0; i < kHandles && error.empty(); i++) {
    tq_handle *h = tq_init_ex(d.path().c_str());
    if (h == nullptr) {
      error = "tq_init_ex failed at handle " + std::to_string(i);
      break;
    }
    hs.push_back(h);
    if (tq_subscribe_cb(h, on_ntf, &g_seen[i]) != TQ_ERR_NONE)
      error = "tq_subscribe_cb failed at handle " + std::to_string(i);
  }
  if (error.empty() && !d.wait_connections(kHandles)) error = "not every handle connected";
  if (error.empty()) {
    for (int round = 0; round < 4; round++) d.send(tqtest::notify_pdu("net", 1, "mtu"));
    const bool all = tqtest::wait_until([&] {
      for (const auto &s : g_seen)
        if (!s.load()) return false;
      return true;
    });
    if (!all) error = "some handle saw no notification";
  }
  for (tq_handle *h : hs) tq_destroy(h);
  return error;
}

TEST(ManyHandles, FiveHundredWithCallbacksFitTheAddressSpace) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t need = kHandles * 8 + 64;  // the handles' and the daemon's
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < need)
    GTEST_SKIP() << "the descriptor limit " << files.rlim_max << " is below " << need;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < need) {
    files.rlim_cur = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (sizeof(void *) == 4 || kSanitized) {
    // A 32-bit process has no more address space than this anyway; a
    // sanitizer reserves its shadow memory, so no limit can be set there.
    EXPECT_EQ(open_many(), "");
    return;
  }
  // On a 64-bit host the limit is set in a child, before it starts any
  // thread of its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const long base = vm_kib();
    // glibc gives each thread that allocates a malloc arena of 64 MiB
    // address space; the daemon's thread and the test's are such threads.
    const rlim_t limit =
        static_cast<rlim_t>(base + 4 * 65536 + kHandles * kBudgetPerHandleKib) * 1024;
    rlimit as{limit, limit};
    if (base < 0 || setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
    const std::string error = open_many();
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    _exit(error.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

#ifdef TQD_BIN
// The malloc arenas of this process, as glibc's malloc_info lists them.
int arenas() {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  if (f == nullptr) return -1;
  const int rc = malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char *p = text; rc == 0 && (p = std::strstr(p, "<heap nr=")) != nullptr; p++) n++;
  free(text);
  return rc == 0 ? n : -1;
}

constexpr int kInUse = 8;
std::atomic<int> g_heard[2 * kInUse];

void on_heard(const char *, uint32_t, const char *, void *arg) {
  static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

// Opens handles first..first+kInUse-1 with a callback and a subscription,
// makes calls on each (a get that is answered, one that fails, a set that
// notifies every subscriber) and waits until every callback has run, so
// that each handle's worker, pool threads and sweep have run their steady
// path. The handles go to hs. An empty text on success.
std::string use_handles(const std::string &path, int first, std::vector<tq_handle *> *hs) {
  for (int i = first; i < first + kInUse; i++) {
    tq_handle *h = tq_init_ex(path.c_str());
    if (h == nullptr) return "tq_init_ex failed at handle " + std::to_string(i);
    hs->push_back(h);
    g_heard[i].store(0);
    if (tq_subscribe_cb(h, on_heard, &g_heard[i]) != TQ_ERR_NONE ||
        tq_subscribe(h, "net", 1) != TQ_ERR_NONE)
      return "subscribing failed at handle " + std::to_string(i);
  }
  for (int round = 0; round < 3; round++) {
    for (int i = first; i < first + kInUse; i++) {
      tq_handle *h = (*hs)[static_cast<size_t>(i)];
      int32_t mtu = 0;
      if (tq_get_int(h, "net", 1, "mtu", &mtu) != TQ_ERR_NONE)
        return "tq_get_int failed at handle " + std::to_string(i);
      if (tq_get_int(h, "no_such_table", 1, "mtu", &mtu) == TQ_ERR_NONE)
        return "a get of no table succeeded at handle " + std::to_string(i);
    }
    if (tq_set_int((*hs)[static_cast<size_t>(first)], "net", 1, "mtu", 1400 + round) != TQ_ERR_NONE)
      return "tq_set_int failed";
  }
  const bool all = tqtest::wait_until([&] {
    for (int i = first; i < first + kInUse; i++)
      if (g_heard[i].load() < 3) return false;
    return true;
  });
  return all ? "" : "some handle missed a notification";
}

// kCallers threads call at once on one handle of a daemon that answers
// late, so that many requests are pending on its worker together. Each
// caller thread gets an arena of its own (its calls allocate their
// requests); the worker must not. An empty text on success.
constexpr int kCallers = 8;
std::string call_at_once(const std::string &slow_path) {
  tq_handle *h = tq_init_ex(slow_path.c_str());
  if (h == nullptr) return "tq_init_ex failed on the slow daemon";
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++)
    callers.emplace_back([h, &failed] {
      int32_t mtu = 0;
      if (tq_get_int(h, "net", 1, "mtu", &mtu) != TQ_ERR_NONE) failed.fetch_add(1);
    });
  for (auto &t : callers) t.join();
  tq_destroy(h);
  if (failed.load() != 0) return std::to_string(failed.load()) + " calls at once failed";
  const int n = arenas();
  if (n > 1 + kCallers)
    return "the process has " + std::to_string(n) + " malloc arenas after " +
           std::to_string(kCallers) + " caller threads, more than " + std::to_string(1 + kCallers);
  return "";
}

// In a fresh process (a child forked before this test started a thread):
// handles in use leave the process with its one main arena, callers at once
// on one handle add only their own, and kInUse more
// fit an address-space limit of 1 MiB each on top of what the process then
// holds. glibc falls back to an existing arena when a new one does not fit
// the limit, so only the count shows a library thread that allocates.
int footprint_child(const std::string &path, const std::string &slow_path) {
  std::vector<tq_handle *> hs;
  std::string error = use_handles(path, 0, &hs);
  if (error.empty() && arenas() != 1)
    error = "the process has " + std::to_string(arenas()) + " malloc arenas, not 1";
  if (error.empty()) error = call_at_once(slow_path);
  if (error.empty() && sizeof(void *) == 8) {
    // A 32-bit process under qemu-user has no limit of its own to set.
    const long base = vm_kib();
    const rlim_t limit = static_cast<rlim_t>(base + kInUse * 1024L) * 1024;
    rlimit as{limit, limit};
    if (base < 0 || setrlimit(RLIMIT_AS, &as) != 0) error = "cannot set RLIMIT_AS";
    if (error.empty()) error = use_handles(path, kInUse, &hs);
  }
  for (tq_handle *h : hs) tq_destroy(h);
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  return error.empty() ? 0 : 1;
}

TEST(ManyHandles, LibraryThreadsTakeNoMallocArena) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator has no glibc arenas";
  tqtest::TqdProcess d;
  ASSERT_TRUE(d.ready()) << d.errors();
  // Answers late enough that every caller's request is pending at once.
  tqtest::TqdProcess slow({"--delay-ms", "300"});
  ASSERT_TRUE(slow.ready()) << slow.errors();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(footprint_child(d.path(), slow.path()));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
