// The peers a run measures against.
//
// ServerChild is a process forked before the benchmark starts any thread. It
// serves four sockets in the run's private directory:
//   raw         canned bytes over SOCK_SEQPACKET: kGetReq is answered with
//               kGetRsp, a kFloodReq packet with a flood of kNotify packets;
//               one recv and one send per packet.
//   resp        a minimal responder built on the library's exported codec and
//               transport (tq_server_socket_init, muxdx_parse_pdu,
//               muxdx_encode_pdu), one thread per connection, answering every
//               request kind from a table; a set of table "__bench" field
//               "flood" starts a flood of notifications on that connection
//               (value = count, 0 = until FloodControl::stop is set).
//   raw-mmsg,   the same two, taking every packet that is queued in one
//   resp-mmsg   recvmmsg and sending the answers in one sendmmsg (one PDU per
//               packet, as always).
//
// Spawned runs another program (tqd) with posix_spawn; its pid is tracked so
// that a SIGINT or SIGTERM of the benchmark ends it too.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tqbench {

// State of the responder's flood, shared with the server child (an anonymous
// shared mapping made before the fork).
struct FloodControl {
  std::atomic<int64_t> sent;  // packets sent by the last flood, once it ended
  std::atomic<int> stop;      // set by the benchmark: an open-ended flood ends
  std::atomic<int> active;    // set by the benchmark, cleared when the flood ends
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Clears the state of the last flood; call it before the set of
// __bench[0].flood that starts the next one (and clear `active` when that
// set is refused).
void flood_arm(FloodControl *fc);
// Waits up to ms for the flood of the last trigger to end; returns the
// packets it sent.
int64_t wait_flood_end(FloodControl *fc, int ms);

// Socket paths of the server child in directory dir.
std::string raw_socket(const std::string &dir);
std::string resp_socket(const std::string &dir);
std::string raw_mmsg_socket(const std::string &dir);
std::string resp_mmsg_socket(const std::string &dir);

class ServerChild {
 public:
  ServerChild() = default;
  ~ServerChild() { stop(); }
  ServerChild(const ServerChild &) = delete;
  ServerChild &operator=(const ServerChild &) = delete;

  // Forks the child serving the sockets in dir; call it before any thread
  // exists. false (with a message on stderr) when it cannot.
  bool start(const std::string &dir);
  // Waits until every socket accepts a connection (at most ms).
  bool wait_ready(int ms) const;
  // Ends the child and removes its sockets. Safe to call twice.
  void stop();
  FloodControl *flood() const { return flood_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  FloodControl *flood_ = nullptr;
  pid_t pid_ = -1;
  int life_ = -1;  // write end of the pipe whose end of file tells the child to go
};

class Spawned {
 public:
  Spawned() = default;
  ~Spawned() { stop(SIGKILL, 1000); }
  Spawned(const Spawned &) = delete;
  Spawned &operator=(const Spawned &) = delete;

  // Starts argv[0] (a path) with standard output and error in the files
  // out_path and err_path. false when it cannot be started.
  bool start(const std::vector<std::string> &argv, const std::string &out_path,
             const std::string &err_path);
  // Sends sig and waits up to ms for the exit; then SIGKILL. Returns the
  // wait status, or -1 when nothing was running.
  int stop(int sig, int ms);
  bool running() const { return pid_ > 0; }
  // false once the program has exited (it is reaped then).
  bool alive();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Async-signal-safe: sends SIGTERM to the server child and every Spawned
// process still running.
void kill_children_from_signal();

// The whole text of a file ("" when it cannot be read).
std::string read_file(const std::string &path);

}  // namespace tqbench
