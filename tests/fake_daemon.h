// fake_daemon.h - a scriptable stand-in for the configuration-store daemon,
// for tests of the client library.
//
// A FakeDaemon owns a private temporary directory with a listening
// AF_UNIX SOCK_SEQPACKET socket in it (path()), and one thread that accepts
// connections, records every packet it receives, and answers each request
// through a handler the test installs:
//
//   tqtest::FakeDaemon d;                       // listening at once
//   d.set_handler([](const tqtest::Request &r) {
//     muxdx_pdu rsp = tqtest::response_to(r.pdu, MUXDX_RES_OK);
//     return tqtest::Replies{tqtest::encode(rsp)};
//   });
//   tq_handle *h = tq_init_ex(d.path().c_str());
//   ...
//   ASSERT_TRUE(d.wait_packets(1));
//   EXPECT_EQ(d.packets()[0].bytes, ...);
//
// The default handler answers every request with result 0 (ok_handler()).
// A handler returns zero or more packets (raw bytes, so garbage can be
// sent too); they go back on the connection the request came from. Control
// of when answers leave:
//   set_silent(true)   answer nothing (requests are still recorded);
//   set_delay_ms(ms)   send each request's answers ms milliseconds later;
//   hold(n, seed)      keep the answers of the next n requests, then send
//                      them all at once in shuffled order (per request);
//   send(pdu|bytes)    send a packet now to one or all connections
//                      (notifications, garbage, unsolicited responses);
//   close_connections() close every accepted connection (the listener stays).
//
// Every socket operation runs on the daemon thread; control calls from the
// test thread are queued to it and return once they have been carried out.
// The destructor stops the thread, closes everything and removes the
// directory. Needs only tq.h (for the codec), the support headers beside
// it (the listener and the PDU builders, which tests use through this
// header as tqtest::encode, tqtest::response_to, ...) and the C++ standard
// library.
#ifndef TQ_TESTS_FAKE_DAEMON_H
#define TQ_TESTS_FAKE_DAEMON_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.h"
#include "support/pdus.h"
#include "tq.h"

namespace tqtest {

using Replies = std::vector<Bytes>;

// One received packet.
struct Request {
  Bytes bytes;    // exactly as received
  muxdx_pdu pdu;  // muxdx_parse_pdu of bytes
  int parse_rc;   // muxdx_parse_pdu's result (0: valid)
  int conn;       // index of the connection, in order of acceptance (0, 1, ...)
};

using Handler = std::function<Replies(const Request &)>;

// Answers every valid request with result 0: a get with an empty string
// value, field information with type 0 and length 0. Invalid packets and
// notifications get no answer.
inline Replies ok_reply(const Request &r) {
  if (r.parse_rc != 0 || r.pdu.kind % 2 != 0 || r.pdu.kind == MUXDX_PDU_NOTIFY) return {};
  muxdx_pdu rsp = response_to(r.pdu, MUXDX_RES_OK);
  if (r.pdu.kind == MUXDX_PDU_GET) rsp.value_type = TQ_TYPE_STRING;
  return {encode(rsp)};
}
inline Handler ok_handler() {
  return ok_reply;
}

class FakeDaemon {
 public:
  FakeDaemon() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) abort();
    handler_ = ok_handler();
    thread_ = std::thread([this] { run(); });
  }

  ~FakeDaemon() {
    call([this] { stop_ = true; });
    thread_.join();
    for (int fd : conns_)
      if (fd >= 0) close(fd);
    close(wake_[0]);
    close(wake_[1]);
  }

  FakeDaemon(const FakeDaemon &) = delete;
  FakeDaemon &operator=(const FakeDaemon &) = delete;

  const std::string &path() const { return listener_.path(); }

  void set_handler(Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(h);
  }
  void set_silent(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    silent_ = on;
  }
  void set_delay_ms(int ms) {
    std::lock_guard<std::mutex> g(mu_);
    delay_ms_ = ms;
  }
  // Holds the answers of the next n requests, then sends them shuffled.
  void hold(size_t n, unsigned seed = 1) {
    std::lock_guard<std::mutex> g(mu_);
    hold_n_ = n;
    rng_.seed(seed);
  }

  // Sends one packet now: to connection conn, or to every open one (-1).
  void send(const Bytes &bytes, int conn = -1) {
    call([this, bytes, conn] {
      for (size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i] >= 0 && (conn < 0 || static_cast<int>(i) == conn)) send_on(conns_[i], bytes);
    });
  }
  void send(const muxdx_pdu &pdu, int conn = -1) { send(encode(pdu), conn); }

  // Closes every accepted connection; later connections are accepted as
  // usual.
  void close_connections() {
    call([this] {
      for (int &fd : conns_)
        if (fd >= 0) {
          close(fd);
          fd = -1;
        }
      delayed_.clear();
      std::lock_guard<std::mutex> g(mu_);
      held_.clear();
    });
  }

  // Everything received so far, in order of arrival.
  std::vector<Request> packets() const {
    std::lock_guard<std::mutex> g(mu_);
    return std::vector<Request>(log_.begin(), log_.end());
  }
  size_t packet_count() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_.size();
  }
  // Waits until at least n packets have been received.
  bool wait_packets(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return log_.size() >= n; });
  }
  // Number of connections accepted so far.
  int connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return accepted_;
  }
  bool wait_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return accepted_ >= n; });
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    int conn;  // index into conns_
    Replies replies;
    Clock::time_point due;
  };

  // Runs fn on the daemon thread and waits for it.
  void call(std::function<void()> fn) {
    std::promise<void> done;
    std::future<void> f = done.get_future();
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back([&fn, &done] {
        fn();
        done.set_value();
      });
    }
    char c = 1;
    while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
    f.wait();
  }

  static void send_on(int fd, const Bytes &b) {
    (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (int fd : conns_)
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      int timeout = -1;
      if (!delayed_.empty()) {
        auto first = std::min_element(delayed_.begin(), delayed_.end(),
                                      [](auto &a, auto &b) { return a.due < b.due; });
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first->due - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, ms.count() + 1));
      }
      int n = poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;
      flush_delayed();
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
        std::deque<std::function<void()>> calls;
        {
          std::lock_guard<std::mutex> g(mu_);
          calls.swap(calls_);
        }
        for (auto &c : calls) c();
        continue;  // the set of descriptors may have changed
      }
      if (fds[1].revents & POLLIN) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns_.push_back(fd);
          std::lock_guard<std::mutex> g(mu_);
          ++accepted_;
          cv_.notify_all();
        }
      }
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) receive(fds[i].fd);
    }
  }

  int conn_index(int fd) const {
    for (size_t i = 0; i < conns_.size(); ++i)
      if (conns_[i] == fd) return static_cast<int>(i);
    return -1;
  }

  void receive(int fd) {
    Bytes buf(65536);
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    int idx = conn_index(fd);
    if (n <= 0) {  // the client went away
      close(fd);
      if (idx >= 0) conns_[idx] = -1;
      return;
    }
    buf.resize(static_cast<size_t>(n));
    Request r;
    r.bytes = buf;
    r.parse_rc = muxdx_parse_pdu(buf.data(), static_cast<uint32_t>(n), &r.pdu);
    r.conn = idx;
    Handler h;
    bool silent;
    int delay;
    {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(r);
      cv_.notify_all();
      h = handler_;
      silent = silent_;
      delay = delay_ms_;
    }
    if (silent || !h) return;
    Replies replies = h(r);
    std::lock_guard<std::mutex> g(mu_);
    if (hold_n_ > 0) {
      held_.push_back({idx, std::move(replies), Clock::now()});
      if (held_.size() >= hold_n_) {
        std::shuffle(held_.begin(), held_.end(), rng_);
        for (auto &p : held_)
          if (conns_[p.conn] >= 0)
            for (auto &b : p.replies) send_on(conns_[p.conn], b);
        held_.clear();
        hold_n_ = 0;
      }
      return;
    }
    if (delay > 0) {
      delayed_.push_back(
          {idx, std::move(replies), Clock::now() + std::chrono::milliseconds(delay)});
      return;
    }
    for (auto &b : replies) send_on(fd, b);
  }

  void flush_delayed() {
    auto now = Clock::now();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->due <= now) {
        if (conns_[it->conn] >= 0)
          for (auto &b : it->replies) send_on(conns_[it->conn], b);
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
  }

  TempListener listener_{"tqfake"};
  const int listen_fd_ = listener_.fd();
  int wake_[2] = {-1, -1};
  std::thread thread_;
  bool stop_ = false;  // daemon thread only

  // daemon thread only
  std::vector<int> conns_;
  std::vector<Pending> delayed_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  std::deque<Request> log_;
  Handler handler_;
  bool silent_ = false;
  int delay_ms_ = 0;
  size_t hold_n_ = 0;
  std::vector<Pending> held_;  // under mu_
  std::mt19937 rng_{1};
  int accepted_ = 0;
};

}  // namespace tqtest

#endif  // TQ_TESTS_FAKE_DAEMON_H
