// Many blocking handles in one process: 500 handles, each with a
// subscriber callback and notifications flowing, fit a 32-bit address
// space (the cross builds run this under qemu-user) and, on a 64-bit host,
// an address-space limit sized for them (RLIMIT_AS, as `ulimit -v` sets
// it), because every library thread has a small stack of its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_daemon.h"
#include "support/pdus.h"
#include "support/wait.h"
#include "tq.h"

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

std::atomic<int> g_seen{0};

void on_ntf(const char *, uint32_t, const char *, void *arg) {
  static_cast<std::atomic<bool> *>(arg)->store(true);
  g_seen.fetch_add(1);
}

// Opens kHandles handles with a callback each, floods every one of them
// with notifications and waits until each has seen one. An empty text on
// success, else what went wrong.
std::string open_many() {
  tqtest::FakeDaemon d;
  std::vector<tq_handle *> hs;
  std::vector<std::atomic<bool>> seen(kHandles);
  std::string error;
  for (int i = 0; i < kHandles && error.empty(); i++) {
    tq_handle *h = tq_init_ex(d.path().c_str());
    if (h == nullptr) {
      error = "tq_init_ex failed at handle " + std::to_string(i);
      break;
    }
    hs.push_back(h);
    if (tq_subscribe_cb(h, on_ntf, &seen[static_cast<size_t>(i)]) != TQ_ERR_NONE)
      error = "tq_subscribe_cb failed at handle " + std::to_string(i);
  }
  if (error.empty() && !d.wait_connections(kHandles)) error = "not every handle connected";
  if (error.empty()) {
    for (int round = 0; round < 4; round++) d.send(tqtest::notify_pdu("net", 1, "mtu"));
    const bool all = tqtest::wait_until([&] {
      for (const auto &s : seen)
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

}  // namespace
