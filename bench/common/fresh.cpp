/*
 * Takes per-handle and per-call costs in separate processes. For a footprint, fresh_footprint
 * starts this executable again with --footprint; footprint_main in that child samples its own
 * process before and after open_handles and writes the per-handle differences to a file, which the
 * parent reads back after the exit. For system calls, syscalls_per_call forks a child, traces it
 * and counts the calls entered between two getppid markers.
 */
#include "common/fresh.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tq.h>
#include <tq_async.h>

#include "common/proc.h"
#include "common/stats.h"

extern char **environ;

namespace tqbench {
namespace {

// The child gets these strings as its KIND argument and open_handles compares against them, so
// change both together.
const char *kind_name(HandleKind k) {
  switch (k) {
    case HandleKind::kBlocking:
      return "blocking";
    case HandleKind::kBlockingCb:
      return "blocking_cb";
    case HandleKind::kAsync:
      return "async";
  }
  return "?";
}

// The first field of statm counts pages: 1000 pages of 4096 bytes give 1000 * 4 = 4000 KiB.
long vm_kib() {
  FILE *f = fopen("/proc/self/statm", "re");
  if (!f) return -1;
  long size = 0;
  if (fscanf(f, "%ld", &size) != 1) size = -1;
  fclose(f);
  return size * (sysconf(_SC_PAGESIZE) / 1024);
}

void on_ntf(const char *, uint32_t, const char *, void *) {}

struct Reply {
  bool done = false;
  bool ok = false;
};

void on_reply(tq_async *, const tq_async_reply *r, void *arg) {
  auto *rep = static_cast<Reply *>(arg);
  rep->done = true;
  rep->ok = r->status == TQ_ERR_NONE;
}

// Opens count handles of kind and makes a call on each; false on a failure.
// The handles stay open until the process ends.
bool open_handles(const std::string &kind, const std::string &socket, int count) {
  if (kind == "async") {
    std::vector<tq_async *> as;
    // Sized before the first request, because each callback keeps a pointer to its element;
    // growing the vector later could move them.
    std::vector<Reply> rs(static_cast<size_t>(count));
    tq_async_options o;
    tq_async_options_init(&o);
    o.path = socket.c_str();
    for (int i = 0; i < count; ++i) {
      tq_error e;
      tq_async *a = tq_async_open(&o, &e);
      // The minimal responder starts a thread per connection: a burst of
      // opens can find its listen queue full for a moment.
      for (int t = 0; !a && t < 100; ++t) {
        sleep_ns(1000000);
        a = tq_async_open(&o, &e);
      }
      if (!a || tq_async_get(a, "net", 1, "mtu", on_reply, &rs[size_t(i)], nullptr) != TQ_ERR_NONE)
        return false;
      as.push_back(a);
    }
    // Every handle connected and answered: each one's loop turned until then.
    for (int i = 0; i < count; ++i) {
      while (!rs[size_t(i)].done) {
        // A wait that sees nothing for 10 s returns 0 and fails the run, as an error does.
        pollfd p{tq_async_fd(as[size_t(i)]), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || tq_async_process(as[size_t(i)]) < 0) return false;
      }
      if (!rs[size_t(i)].ok) return false;
    }
    return true;
  }
  const bool cb = kind == "blocking_cb";
  for (int i = 0; i < count; ++i) {
    tq_handle *h = tq_init_ex(socket.c_str());
    for (int t = 0; !h && t < 100; ++t) {  // as above
      sleep_ns(1000000);
      h = tq_init_ex(socket.c_str());
    }
    int32_t v;
    // The get comes last for both blocking kinds, so a handle counts only once it has been
    // answered; the subscription steps run for the callback kind alone.
    if (!h ||
        (cb && (tq_subscribe_cb(h, on_ntf, nullptr) != TQ_ERR_NONE ||
                tq_subscribe(h, "net", 1) != TQ_ERR_NONE)) ||
        tq_get_int(h, "net", 1, "mtu", &v) != TQ_ERR_NONE)
      return false;
  }
  return true;
}

}  // namespace

int footprint_main(int argc, char **argv) {
  if (argc != 6) return 2;
  const std::string kind = argv[2], socket = argv[3], out = argv[5];
  const int count = atoi(argv[4]);
  if (count <= 0) return 2;
  // The baseline must precede the first handle. With 100 handles, a rise from 4 to 104 descriptors
  // is reported as 1.0.
  const long vm0 = vm_kib(), rss0 = rss_kib(), th0 = count_entries("/proc/self/task"),
             fd0 = count_entries("/proc/self/fd");
  if (!open_handles(kind, socket, count)) return 1;
  // The pool threads of a callback start on demand; let them settle.
  sleep_ns(20000000);
  const long vm1 = vm_kib(), rss1 = rss_kib(), th1 = count_entries("/proc/self/task"),
             fd1 = count_entries("/proc/self/fd");
  FILE *f = fopen(out.c_str(), "we");
  if (!f) return 1;
  fprintf(f, "%f %f %f %f\n", double(vm1 - vm0) / count, double(rss1 - rss0) / count,
          double(th1 - th0) / count, double(fd1 - fd0) / count);
  // Needed before _exit, which does not flush stdio buffers.
  fclose(f);
  _exit(0);  // the handles are not closed: the figures are taken
}

Footprint fresh_footprint(HandleKind kind, const std::string &socket, int count, bool one_arena,
                          const std::string &dir) {
  Footprint fp;
  const std::string out = dir + "/footprint." + kind_name(kind) + ".txt";
  std::vector<std::string> args = {"tqbench", "--footprint",         kind_name(kind),
                                   socket,    std::to_string(count), out};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment as it is, but for the arena limit this figure sets.
  std::vector<std::string> env;
  // An inherited limit is dropped even without one_arena, so that case gets glibc's default; 17 is
  // the length of the prefix compared.
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "MALLOC_ARENA_MAX=", 17) != 0) env.push_back(*e);
  if (one_arena) env.push_back("MALLOC_ARENA_MAX=1");
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0)
    return fp;
  int st = 0;
  waitpid(pid, &st, 0);
  FILE *f = fopen(out.c_str(), "re");
  if (!f) return fp;
  // Read into a copy, so that a short or failed read leaves all four results NAN rather than a
  // mix.
  Footprint got;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
      fscanf(f, "%lf %lf %lf %lf", &got.vm_kib, &got.rss_kib, &got.threads, &got.fds) == 4)
    fp = got;
  fclose(f);
  unlink(out.c_str());
  return fp;
}

double syscalls_per_call(const std::function<bool()> &setup, const std::function<bool()> &call,
                         int n) {
  const pid_t pid = fork();
  if (pid < 0) return NAN;
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    // Stops the child until the parent has set its trace options, before setup() runs.
    raise(SIGSTOP);
    if (!setup()) _exit(1);
    syscall(SYS_getppid);  // the markers: nothing else calls getppid
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) ok = call();
    syscall(SYS_getppid);
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return NAN;
  // TRACESYSGOOD sets bit 0x80 in the signal of a system call stop, which tells it from a plain
  // SIGTRAP; EXITKILL ends the child if the parent dies.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int markers = 0;
  long counted = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
    if (waitpid(pid, &st, 0) != pid || WIFEXITED(st) || WIFSIGNALED(st)) break;
    if (!WIFSTOPPED(st) || WSTOPSIG(st) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info;
    memset(&info, 0, sizeof info);
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0)
      continue;
    // A call normally stops the child twice, on entry and on exit; counting entries alone avoids
    // doubling.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    if (info.entry.nr == SYS_getppid) {
      ++markers;
    } else if (markers == 1) {
      ++counted;
    }
  }
  if (!WIFEXITED(st)) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return NAN;
  }
  // Both markers and a zero exit status are required; 2000 counted entries over n = 1000 give 2.0.
  return markers == 2 && WEXITSTATUS(st) == 0 ? double(counted) / n : NAN;
}

}  // namespace tqbench
