// tqd under a crowd: root's get (one blocking handle) while another user
// holds 2,000 idle connections, against the same get with none held, in
// alternating blocks; and the memory tqd holds per connection. The crowd
// runs as "nobody" when the run is root's (else as the run's own user), on
// a tqd of this suite's with the client limits raised so that it holds
// every connection: the worst case its limits allow.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <tq.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/peers.h"
#include "common/stats.h"

namespace tqbench {
namespace {

constexpr int kCrowd = 2000;

// The resident memory of process pid in KiB, or -1.
long rss_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t p = text.find("VmRSS:");
  return p == std::string::npos ? -1 : std::strtol(text.c_str() + p + 6, nullptr, 10);
}

// A child holding kCrowd connections to socket until stop(); ready() once
// all of them are connected.
class Crowd {
 public:
  explicit Crowd(const std::string &socket) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      close(hold[1]);
      rlimit lim{kCrowd + 64, kCrowd + 64};
      setrlimit(RLIMIT_NOFILE, &lim);
      if (geteuid() == 0) {
        const passwd *pw = getpwnam("nobody");
        if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
      }
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
      for (int i = 0; i < kCrowd; i++) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(3);
      }
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(4);
      (void)!read(hold[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~Crowd() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

// Latencies in microseconds of n gets on h.
std::vector<double> get_latencies(Handle &h, int n, bool *failed) {
  std::vector<double> us;
  us.reserve(size_t(n));
  for (int i = 0; i < n; i++) {
    const int64_t t0 = now_ns();
    if (!h.get()) *failed = true;
    us.push_back(double(now_ns() - t0) / 1000);
  }
  return us;
}

}  // namespace

void suite_crowd(Context &ctx) {
  for (const char *k : {"crowd_get_p50_vs_none", "crowd_rss_per_conn_bytes"}) ctx.rep.require(k);
  if (ctx.cfg.tqd_bin.empty() || access(ctx.cfg.tqd_bin.c_str(), X_OK) != 0) {
    ctx.rep.note("crowd: no --tqd program; crowd figures skipped");
    return;
  }
  // A directory the crowd's user can reach (the run's own is private).
  char tmpl[] = "/tmp/tqbench-crowd.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  const std::string dir = tmpl;
  chmod(dir.c_str(), 0755);
  const std::string socket = dir + "/sock";
  Spawned tqd;
  const bool started = tqd.start({ctx.cfg.tqd_bin, "--socket", socket, "--socket-mode", "0666",
                                  "--max-clients", "4096", "--max-clients-per-user", "100000"},
                                 dir + "/out", dir + "/err") &&
                       wait_connectable(socket, 5000);
  auto cleanup = [&] {
    tqd.stop(SIGTERM, 5000);
    for (const char *f : {"/sock", "/sock.lock", "/out", "/err"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
  };
  if (!started) {
    ctx.rep.note("crowd: tqd did not start (" + read_file(dir + "/err") + "); figures skipped");
    cleanup();
    return;
  }
  Handle h(socket);
  bool failed = false;
  const int rounds = ctx.rounds_or(5, 9);
  const int gets = ctx.quick() ? 500 : 3000;
  Figure &none = ctx.rep.fig("root's get, no other connection held", "us", true);
  Figure &held = ctx.rep.fig("root's get, another user holding 2,000 connections", "us", true);
  std::vector<double> per_conn;
  double worst_p99 = 0;
  for (int r = 0; r < rounds && h.h != nullptr; ++r) {
    auto measure_none = [&] {
      const std::vector<double> us = get_latencies(h, gets, &failed);
      none.med.push_back(median(us));
      none.p99.push_back(quantile(us, 0.99));
    };
    auto measure_held = [&] {
      const long before = rss_of(tqd.pid());
      Crowd crowd(socket);
      if (!crowd.ok()) {
        failed = true;
        return;
      }
      const std::vector<double> us = get_latencies(h, gets, &failed);
      // A connection made after the crowd's is accepted after all of them:
      // once it is answered, tqd holds the whole crowd.
      Handle later(socket);
      if (later.h == nullptr || !later.get()) failed = true;
      const long after = rss_of(tqd.pid());
      if (before > 0 && after > 0) per_conn.push_back(double(after - before) * 1024 / kCrowd);
      held.med.push_back(median(us));
      held.p99.push_back(quantile(us, 0.99));
      worst_p99 = std::max(worst_p99, held.p99.back());
    };
    if (r % 2) {
      measure_held();
      measure_none();
    } else {
      measure_none();
      measure_held();
    }
    if (!none.med.empty() && !held.med.empty())
      ctx.rep.ratio("crowd_get_p50_vs_none", "root's get p50: 2,000 idle connections held / none")
          .rounds.push_back(held.med.back() / none.med.back());
  }
  if (failed) held.note = "some gets or connections FAILED";
  // The first crowd's: later ones reuse the memory the first one left.
  if (!per_conn.empty()) ctx.rep.key("crowd_rss_per_conn_bytes", per_conn.front());
  ctx.rep.goal("root's get p99 with 2,000 idle connections of another user (us)", worst_p99,
               "<= 100000", !failed && worst_p99 <= 100000);
  cleanup();
}

}  // namespace tqbench
