// tqd_process.h - the reference daemon tqd as a child process of a test,
// on a socket in a private temporary directory.
//
//   tqtest::TqdProcess d({"--delay-ms", "300"});
//   ASSERT_TRUE(d.ready()) << d.errors();
//   tq_handle *h = tq_init_ex(d.path().c_str());
//   ...
//   int status = d.stop(SIGTERM);   // or let the destructor end it
//
// The child gets SIGKILL when the test process dies, so a crashed test never
// leaves a daemon behind (holding the test runner's output pipe). Its
// standard error goes to errfile(), its standard output to outfile(). A
// file size limit (setrlimit RLIMIT_FSIZE) can be given to make its writes
// fail. The destructor ends the daemon with SIGTERM and removes the
// directory.
#ifndef TQ_TESTS_TQD_PROCESS_H
#define TQ_TESTS_TQD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/listener.h"
#include "support/wait.h"

namespace tqtest {

// Whether a client can connect to the sequenced-packet socket at path.
inline bool can_connect(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Waits up to limit for pid to end: its wait status, or -1 when it had to be
// killed.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int status = 0;
  if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class TqdProcess {
 public:
#ifdef TQD_BIN
  explicit TqdProcess(std::vector<std::string> options = {}, std::string binary = TQD_BIN,
                      rlim_t file_size_limit = RLIM_INFINITY)
#else
  TqdProcess(std::vector<std::string> options, std::string binary,
             rlim_t file_size_limit = RLIM_INFINITY)
#endif
  {
    dir_ = make_temp_dir("tqd-test");
    if (dir_.empty()) return;
    path_ = dir_ + "/sock";
    errfile_ = dir_ + "/tqd.err";
    outfile_ = dir_ + "/tqd.out";
    std::vector<std::string> args = {binary, "--socket", path_};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int err = open(errfile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, 2);
      const int out = open(outfile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) dup2(out, 1);
      if (file_size_limit != RLIM_INFINITY) {
        // The soft limit only, so that a test can raise it again (prlimit).
        const rlimit lim{file_size_limit, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    bool ended = false;
    ready_ = wait_until(
                 [&] {
                   ended = waitpid(pid_, &status_, WNOHANG) == pid_;
                   return ended || can_connect(path_);
                 },
                 std::chrono::seconds(10)) &&
             !ended;
    if (ended) pid_ = -1;  // it ended at start
  }
  ~TqdProcess() {
    stop(SIGTERM);
    unlink(path_.c_str());
    unlink((path_ + ".lock").c_str());
    unlink(errfile_.c_str());
    unlink(outfile_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  TqdProcess(const TqdProcess &) = delete;
  TqdProcess &operator=(const TqdProcess &) = delete;

  bool ready() const {
    return ready_;
  }
  const std::string &path() const {
    return path_;
  }
  pid_t pid() const {
    return pid_;
  }
  const std::string &errfile() const {
    return errfile_;
  }
  // What the daemon wrote to its standard error so far.
  std::string errors() const {
    return slurp(errfile_);
  }
  // What the daemon wrote to its standard output so far.
  std::string output() const {
    return slurp(outfile_);
  }
  // The wait status of a daemon that ended at start (-1 otherwise).
  int start_status() const {
    return status_;
  }
  // Sends sig and returns the wait status (-1: killed after 10 s, or not
  // running).
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    const int status = wait_exit(pid_);
    pid_ = -1;
    return status;
  }

 private:
  static std::string slurp(const std::string &file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, path_, errfile_, outfile_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool ready_ = false;
};

}  // namespace tqtest

#endif  // TQ_TESTS_TQD_PROCESS_H
