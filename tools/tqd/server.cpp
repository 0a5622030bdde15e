// server.cpp - the daemon's event loop and its answers to requests.
//
// One epoll loop serves every client. Input is read without blocking and each
// packet is handled at once; output goes out without blocking and waits in a
// bounded queue per client when the socket is full, so a client that stops
// reading is dropped instead of stalling the others. Delayed answers wait in a
// timer queue (first in, first out, since every answer is delayed alike).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tq.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acl.h"
#include "activation.h"
#include "files.h"
#include "store.h"
#include "tqd.h"

namespace tqd {

namespace {

// epoll tags of the two fixed descriptors; clients are numbered from 2.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kSignalId = 1;
// Packets read from one client before the loop turns to the others.
// Packets read from one connection in one turn of the loop, so that the
// sets of a pipelining client fill one group commit; and across all
// connections, beyond the first kMinBurst of each, so that one busy client
// cannot hold the others up for long. Level-triggered readiness brings the
// rest back in the next turn.
constexpr int kConnBurst = 1024;
constexpr int kTurnBurst = 4096;
constexpr int kMinBurst = 16;
constexpr size_t kRxSize = 32768;
// Lines a client can cause, of each kind, logged per period at most; the
// rest are counted and the count logged with the next line of the kind.
constexpr uint32_t kLogLines = 10;
constexpr int32_t kLogPeriodMs = 10000;
// Connections beyond --max-clients that root and tqd's own user may still
// make, and descriptors kept for everything else tqd opens.
constexpr uint32_t kReservedClients = 32;
constexpr uint32_t kOtherFds = 64;

// The lines of one kind that clients cause, rate-limited.
class LineLimit {
 public:
  explicit LineLimit(const char *what) : what_(what) {}
  // Whether a line may be logged now.
  bool admit() {
    const int32_t now = tq_nowms();
    if (lines_ == 0 || now - period_ >= kLogPeriodMs) {
      if (unlogged_ != 0)
        std::fprintf(stderr, "tqd: %llu more %s were not logged\n",
                     static_cast<unsigned long long>(unlogged_), what_);
      period_ = now;
      lines_ = 0;
      unlogged_ = 0;
    }
    if (lines_ < kLogLines) {
      lines_++;
      return true;
    }
    unlogged_++;
    return false;
  }

 private:
  const char *what_;
  int32_t period_ = 0;
  uint32_t lines_ = 0;
  uint64_t unlogged_ = 0;
};

// A name a client sent, as a log line shows it: control bytes, bytes
// beyond ASCII, quotes and backslashes escaped, so that it cannot forge or
// end a line.
std::string printable(const char *name) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    if (*p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", *p);
      out += buf;
    }
  }
  return out;
}

// The key of a (table, row, field) in a client's set of queued
// notifications; 0 is no notification.
uint64_t cell_key(const Cell &cell) {
  return ((static_cast<uint64_t>(cell.table) << 40) | (static_cast<uint64_t>(cell.row) << 8) |
          cell.field) +
         1;
}

// A packet waiting for room in a client's socket.
struct Queued {
  Bytes packet;
  uint64_t cell = 0;  // a notification's cell_key; 0: an answer
};

struct Conn {
  int fd = -1;
  uint64_t id = 0;
  std::deque<Queued> out;                     // packets waiting for room in the socket
  std::unordered_set<uint64_t> queued_cells;  // cell_key of the notifications in out
  int32_t last_active = 0;  // tq_nowms of the last packet read from it or sent to it
  uid_t uid = 0;            // the peer's user
  uint32_t delayed = 0;     // answers waiting in the timer queue
  uint64_t requests = 0;    // requests received
  bool closing = false;     // close once everything owed has been sent
  bool dead = false;        // to be closed by the sweep
  bool want_out = false;    // EPOLLOUT registered
  uint32_t owed = 0;        // answers of the current turn not yet delivered
  std::vector<bool> subs;   // subscribed, per table
  Peer peer;                // with --acl: who is at the connection
};

struct Delayed {
  int32_t due;  // tq_nowms clock
  uint64_t conn;
  Bytes packet;
};

bool is_request(uint32_t kind) {
  return kind == MUXDX_PDU_INFO || kind == MUXDX_PDU_GET || kind == MUXDX_PDU_SET ||
         kind == MUXDX_PDU_SUBSCRIBE || kind == MUXDX_PDU_LOCK;
}

Bytes encode(const muxdx_pdu &pdu) {
  uint8_t buf[MUXDX_MAX_PDU_LEN + 64];
  const int n = muxdx_encode_pdu(buf, sizeof buf, &pdu);
  if (n <= 0) return {};
  return Bytes(buf, buf + n);
}

// An answer or a notification of the current turn of the event loop, sent
// when the turn ends (after its commit, when the values are durable).
struct Outgoing {
  uint64_t conn;
  Cell cell;      // notifications: what changed
  bool answer;    // an answer (else a notification)
  bool dropped;   // an answer lost on purpose (--drop-every)
  muxdx_pdu pdu;  // the answer or the notification
  muxdx_pdu req;  // answers: the request
};

class Server {
 public:
  Server(Store &store, Backing *db, const Options &opt, SocketPlace *place, int listen_fd)
      : opt_(opt), store_(store), db_(db), place_(place), listen_fd_(listen_fd) {}

  int run();
  uint64_t sets() const { return sets_; }

 private:
  // --- requests ----------------------------------------------------------
  void handle_packet(Conn &c, const uint8_t *data, size_t len);
  bool refused(const Conn &c, const muxdx_pdu &req, muxdx_pdu &rsp);
  void end_turn();
  void deliver(Outgoing &o);

  // --- connections -------------------------------------------------------
  void accept_clients();
  void on_conn_event(Conn &c, uint32_t events);
  void read_conn(Conn &c);
  void send_packet(Conn &c, Bytes packet, uint64_t cell = 0);
  size_t answers_queued(const Conn &c) const {
    return c.out.size() - c.queued_cells.size() + c.delayed;
  }
  bool admit(uid_t uid);
  void release_idle_locks();
  void flush(Conn &c);
  void drop(Conn &c, const char *why);
  void maybe_finish(Conn &c);
  void update_events(Conn &c);
  void run_timers();
  void sweep();
  int next_timeout() const;

  const Options &opt_;
  Store &store_;
  Backing *db_;         // nullptr: values in memory only
  SocketPlace *place_;  // where tqd binds its socket; nullptr: one was passed
  std::vector<Outgoing> turn_;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::deque<Delayed> timers_;
  uint64_t next_id_ = 2;
  uint64_t sets_ = 0;  // sets answered with success
  int epfd_ = -1;
  int listen_fd_ = -1;
  bool listen_paused_ = false;
  bool stop_ = false;
  int turn_reads_left_ = kTurnBurst;              // of this turn's kTurnBurst
  uint32_t max_clients_ = 0;                      // --max-clients, within the descriptor limit
  std::unordered_map<uid_t, uint32_t> per_user_;  // connections of each user
  LineLimit refusal_log_{"refused requests"};
  LineLimit drop_log_{"dropped clients"};
  LineLimit limit_log_{"refused connections"};
  LineLimit lock_log_{"released locks"};
};

// With --acl, whether the rules refuse req to the peer of c; a refusal is
// answered like any other refused request (MUXDX_RES_ERROR) and logged in
// one line, at most kLogLines per period.
bool Server::refused(const Conn &c, const muxdx_pdu &req, muxdx_pdu &rsp) {
  // A table that is not served is refused like one the rules keep from
  // the peer, so that the answer does not tell which tables exist.
  if (store_.has_table(req.table) && opt_.acl->allows(c.peer, req.table, access_of(req.kind)))
    return false;
  store_.refusal(req, rsp);
  if (refusal_log_.admit()) {
    std::fprintf(stderr, "tqd: refused %s of table \"%s\" to uid %u pid %d\n",
                 request_kind_name(req.kind), printable(req.table).c_str(),
                 static_cast<unsigned>(c.peer.uid), static_cast<int>(c.peer.pid));
  }
  return true;
}

void Server::handle_packet(Conn &c, const uint8_t *data, size_t len) {
  Outgoing o;
  // Packets that do not parse, and PDUs that are not requests, are ignored:
  // there is no cookie to answer to.
  if (muxdx_parse_pdu(data, static_cast<uint32_t>(len), &o.req) != 0) return;
  if (!is_request(o.req.kind)) return;
  c.requests++;
  c.last_active = tq_nowms();
  Effect effect;
  if (opt_.acl == nullptr || !refused(c, o.req, o.pdu)) store_.answer(c.id, o.req, o.pdu, effect);
  if (effect.kind == Effect::kSubscribe || effect.kind == Effect::kUnsubscribe)
    c.subs[effect.cell.table] = effect.kind == Effect::kSubscribe;
  o.conn = c.id;
  o.answer = true;
  o.dropped = opt_.drop_every && c.requests % opt_.drop_every == 0;
  // Every successful set is notified, also one that stores the value already
  // held, to every connection subscribed to the table (the setter included,
  // before its answer).
  if (effect.kind == Effect::kSet) {
    Outgoing n;
    n.answer = false;
    n.dropped = false;
    n.pdu = store_.notification(effect.cell);
    n.cell = effect.cell;
    for (auto &entry : conns_) {
      const Conn &sub = *entry.second;
      if (sub.dead || !sub.subs[effect.cell.table]) continue;
      n.conn = sub.id;
      turn_.push_back(n);
    }
  }
  c.owed++;
  turn_.push_back(o);
  if (opt_.close_after && c.requests >= opt_.close_after) {
    c.closing = true;
    update_events(c);
  }
}

// Ends a turn of the event loop: the changes of the turn are committed in one
// transaction, then its answers and notifications go out. When the commit
// fails, the tables go back to what is stored, every successful set of the
// turn is answered kResNotStored instead and notified to nobody, and the gets
// of the turn are answered again from the stored values.
void Server::end_turn() {
  if (turn_.empty()) return;
  bool stored = true;
  if (db_) {
    std::string error;
    stored = db_->commit(store_, store_.changes(), error);
    if (!error.empty()) std::fprintf(stderr, "tqd: %s\n", error.c_str());  // said once
  }
  if (stored)
    store_.accept();
  else
    store_.revert();
  for (Outgoing &o : turn_) {
    if (!o.answer) {
      if (!stored) continue;
    } else if (o.req.kind == MUXDX_PDU_SET && o.pdu.result == MUXDX_RES_OK) {
      if (stored)
        sets_++;
      else
        o.pdu.result = kResNotStored;
    } else if (o.req.kind == MUXDX_PDU_GET && !stored) {
      Effect effect;
      store_.answer(o.conn, o.req, o.pdu, effect);
    }
    deliver(o);
  }
  turn_.clear();
}

void Server::deliver(Outgoing &o) {
  auto it = conns_.find(o.conn);
  if (it == conns_.end()) return;
  Conn &c = *it->second;
  if (!o.answer) {
    // A notification says only which field changed: while one for the
    // field waits in the queue, a second would say nothing more.
    const uint64_t key = cell_key(o.cell);
    if (c.queued_cells.count(key) == 0) send_packet(c, encode(o.pdu), key);
    return;
  }
  c.owed--;
  if (!o.dropped && !c.dead) {
    Bytes packet = encode(o.pdu);
    if (opt_.delay_ms) {
      if (answers_queued(c) >= opt_.queue_limit) {
        drop(c, "output queue full");
      } else {
        c.delayed++;
        timers_.push_back({static_cast<int32_t>(static_cast<uint32_t>(tq_nowms()) + opt_.delay_ms),
                           c.id, std::move(packet)});
      }
    } else {
      send_packet(c, std::move(packet));
    }
  }
  maybe_finish(c);
}

// Sends a packet, or queues it while the socket is full. Answers queued
// beyond --queue-limit drop the client; notifications (cell non-zero) are
// bounded by the fields the client watches instead, one per field.
void Server::send_packet(Conn &c, Bytes packet, uint64_t cell) {
  if (c.dead || packet.empty()) return;
  if (c.out.empty()) {
    const ssize_t n = send(c.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) {
      c.last_active = tq_nowms();
      return;
    }
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR)) {
      drop(c, nullptr);
      return;
    }
  }
  if (cell == 0 && answers_queued(c) >= opt_.queue_limit) {
    drop(c, "output queue full");
    return;
  }
  if (cell != 0) c.queued_cells.insert(cell);
  c.out.push_back({std::move(packet), cell});
  update_events(c);
}

void Server::flush(Conn &c) {
  while (!c.out.empty() && !c.dead) {
    const Bytes &p = c.out.front().packet;
    const ssize_t n = send(c.fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(p.size())) {
      if (c.out.front().cell != 0) c.queued_cells.erase(c.out.front().cell);
      c.out.pop_front();
      c.last_active = tq_nowms();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR))
      break;
    drop(c, nullptr);
    return;
  }
  update_events(c);
  maybe_finish(c);
}

void Server::drop(Conn &c, const char *why) {
  if (c.dead) return;
  if (why && drop_log_.admit())
    std::fprintf(stderr, "tqd: dropping client %llu (uid %u): %s\n",
                 static_cast<unsigned long long>(c.id), static_cast<unsigned>(c.uid), why);
  c.dead = true;
}

void Server::maybe_finish(Conn &c) {
  if (c.closing && c.out.empty() && c.delayed == 0 && c.owed == 0) drop(c, nullptr);
}

void Server::update_events(Conn &c) {
  if (c.dead) return;
  epoll_event ev{};
  ev.events = (c.closing ? 0u : static_cast<uint32_t>(EPOLLIN)) |
              (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  ev.data.u64 = c.id;
  c.want_out = !c.out.empty();
  epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Server::read_conn(Conn &c) {
  static uint8_t buf[kRxSize];
  const int burst = std::max(kMinBurst, std::min(kConnBurst, turn_reads_left_));
  for (int i = 0; i < burst && !c.dead && !c.closing; i++) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      turn_reads_left_--;
      handle_packet(c, buf, static_cast<size_t>(n));
    } else if (n == 0) {
      // An empty packet reads like the end of the connection; only a hang-up
      // tells them apart.
      pollfd pfd{c.fd, POLLRDHUP, 0};
      if (poll(&pfd, 1, 0) != 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        drop(c, nullptr);
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c, nullptr);
      return;
    }
  }
}

void Server::on_conn_event(Conn &c, uint32_t events) {
  if (events & EPOLLOUT) flush(c);
  if (events & EPOLLIN) read_conn(c);
  if ((events & (EPOLLHUP | EPOLLERR)) && !(events & EPOLLIN)) drop(c, nullptr);
}

void Server::accept_clients() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Stop accepting until a client leaves, instead of spinning on the
        // pending connection.
        std::perror("tqd: accept");
        epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        listen_paused_ = true;
      }
      return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->id = next_id_++;
    c->subs.assign(store_.table_count(), false);
    c->last_active = tq_nowms();
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
        (opt_.acl != nullptr && !read_peer(fd, c->peer))) {
      // Without a user neither the limits nor the rules can be applied:
      // not served.
      if (limit_log_.admit()) std::perror("tqd: cannot read the peer of a connection");
      close(fd);
      continue;
    }
    c->uid = cred.uid;
    if (!admit(cred.uid)) {
      close(fd);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::perror("tqd: epoll_ctl");
      close(fd);
      continue;
    }
    per_user_[c->uid]++;
    conns_.emplace(c->id, std::move(c));
  }
}

// Whether a new connection of uid is within the limits: --max-clients for
// everyone, --max-clients-per-user for all but root and tqd's own user,
// who may go kReservedClients beyond --max-clients (so that they can
// always reach a daemon that others fill). Logs a refusal.
bool Server::admit(uid_t uid) {
  const bool own = uid == 0 || uid == geteuid();
  const auto it = per_user_.find(uid);
  const uint32_t mine = it == per_user_.end() ? 0 : it->second;
  const char *why = nullptr;
  if (conns_.size() >= max_clients_ + (own ? kReservedClients : 0))
    why = "--max-clients";
  else if (!own && mine >= opt_.max_clients_per_user)
    why = "--max-clients-per-user";
  if (why == nullptr) return true;
  if (limit_log_.admit())
    std::fprintf(stderr,
                 "tqd: refused a connection of uid %u: %zu connections, %u of that user (%s)\n",
                 static_cast<unsigned>(uid), conns_.size(), mine, why);
  return false;
}

// With --lock-idle-ms, ends the locks of clients that have sent nothing and
// read nothing for that long.
void Server::release_idle_locks() {
  if (opt_.lock_idle_ms == 0) return;
  const int32_t now = tq_nowms();
  for (uint64_t id : store_.lock_holders()) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn &c = *it->second;
    const int32_t idle = now - c.last_active;
    if (idle < static_cast<int32_t>(opt_.lock_idle_ms)) continue;
    const std::vector<std::string> tables = store_.locked_by(id);
    store_.release_locks(id);
    if (!lock_log_.admit()) continue;
    for (const std::string &t : tables)
      std::fprintf(stderr,
                   "tqd: released the lock of table \"%s\" held by client %llu (uid %u): idle "
                   "for %d ms (--lock-idle-ms)\n",
                   printable(t.c_str()).c_str(), static_cast<unsigned long long>(id),
                   static_cast<unsigned>(c.uid), static_cast<int>(idle));
  }
}

void Server::run_timers() {
  const int32_t now = tq_nowms();
  while (!timers_.empty() && static_cast<int32_t>(static_cast<uint32_t>(timers_.front().due) -
                                                  static_cast<uint32_t>(now)) <= 0) {
    Delayed d = std::move(timers_.front());
    timers_.pop_front();
    auto it = conns_.find(d.conn);
    if (it == conns_.end()) continue;
    Conn &c = *it->second;
    c.delayed--;
    send_packet(c, std::move(d.packet));
    maybe_finish(c);
  }
}

int Server::next_timeout() const {
  const int32_t now = tq_nowms();
  bool any = false;
  int32_t left = 0;
  if (!timers_.empty()) {
    left = static_cast<int32_t>(static_cast<uint32_t>(timers_.front().due) -
                                static_cast<uint32_t>(now));
    any = true;
  }
  if (opt_.lock_idle_ms != 0) {
    for (uint64_t id : store_.lock_holders()) {
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      const int32_t until =
          static_cast<int32_t>(opt_.lock_idle_ms) - (now - it->second->last_active);
      if (!any || until < left) left = until;
      any = true;
    }
  }
  if (!any) return -1;
  return left < 0 ? 0 : left;
}

// Closes the connections marked dead: their locks are released and their
// subscriptions end with them.
void Server::sweep() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn &c = *it->second;
    if (!c.dead) {
      ++it;
      continue;
    }
    store_.release_locks(c.id);
    auto user = per_user_.find(c.uid);
    if (user != per_user_.end() && --user->second == 0) per_user_.erase(user);
    epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    it = conns_.erase(it);
    if (listen_paused_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenId;
      if (epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0) listen_paused_ = false;
    }
  }
}

}  // namespace

bool check_socket_path(const std::string &path) {
  if (path.size() > 107) {
    std::fprintf(stderr, "tqd: socket path longer than 107 bytes: %s\n", path.c_str());
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    std::fprintf(
        stderr, "tqd: %s %s; not touched\n", path.c_str(),
        S_ISDIR(st.st_mode) ? "is a directory, not a socket" : "exists and is not a socket");
    return false;
  }
  return true;
}

namespace {

// The signals that end the daemon cleanly: every one whose default action
// ends a process, except those a fault raises. SIGHUP too: tqd has nothing
// to reload, and a closed terminal ends it like SIGINT.
sigset_t stop_signals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                  SIGPOLL, SIGPWR, SIGXCPU})
    sigaddset(&sigs, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&sigs, sig);
  return sigs;
}

int Server::run() {
  const std::string &path = opt_.socket_path;

  const sigset_t sigs = stop_signals();
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit fails the commit instead of ending tqd.
  signal(SIGXFSZ, SIG_IGN);
  const int sfd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("tqd: signalfd");
    return 1;
  }

  // Descriptors for every client allowed and the reserve: the limit goes
  // up to the hard one, and --max-clients down to what fits.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  max_clients_ = opt_.max_clients;
  const uint64_t need = uint64_t{max_clients_} + kReservedClients + kOtherFds;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    const uint64_t fit = lim.rlim_cur > kReservedClients + kOtherFds + 1
                             ? lim.rlim_cur - kReservedClients - kOtherFds
                             : 1;
    std::fprintf(stderr,
                 "tqd: --max-clients %u does not fit the descriptor limit %llu: serving %llu "
                 "clients at most\n",
                 max_clients_, static_cast<unsigned long long>(lim.rlim_cur),
                 static_cast<unsigned long long>(fit));
    max_clients_ = static_cast<uint32_t>(fit);
  }

  if (listen_fd_ < 0) {
    // Bound where nobody else can reach it, with its mode and group, then
    // moved into place: never served with a wider mode than asked.
    listen_fd_ = bind_socket(opt_, *place_);
    if (listen_fd_ < 0) {
      close(sfd);
      return 1;
    }
  }
  fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);

  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  bool ok = epfd_ >= 0 && epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0;
  ev.data.u64 = kSignalId;
  ok = ok && epoll_ctl(epfd_, EPOLL_CTL_ADD, sfd, &ev) == 0;
  if (!ok) {
    std::perror("tqd: epoll");
    if (place_ != nullptr) remove_socket(*place_);
    return 1;
  }

  std::fprintf(stderr, "tqd: listening on %s%s\n", path.c_str(),
               place_ == nullptr ? " (a socket passed by the service manager)" : "");
  notify_ready();

  epoll_event events[64];
  while (!stop_) {
    const int n = epoll_wait(epfd_, events, 64, next_timeout());
    if (n < 0 && errno != EINTR) {
      std::perror("tqd: epoll_wait");
      break;
    }
    for (int i = 0; i < n; i++) {
      const uint64_t id = events[i].data.u64;
      if (id == kListenId) {
        accept_clients();
      } else if (id == kSignalId) {
        signalfd_siginfo si;
        while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) stop_ = true;
      } else {
        auto it = conns_.find(id);
        if (it != conns_.end() && !it->second->dead) on_conn_event(*it->second, events[i].events);
      }
    }
    end_turn();
    turn_reads_left_ = kTurnBurst;
    run_timers();
    release_idle_locks();
    sweep();
  }

  for (auto &entry : conns_) close(entry.second->fd);
  conns_.clear();
  close(listen_fd_);
  close(epfd_);
  close(sfd);
  // The file is closed before the socket goes, so a daemon started as soon
  // as the socket has gone finds the file free.
  std::string error;
  if (db_ && !db_->close(error)) std::fprintf(stderr, "tqd: %s\n", error.c_str());
  if (place_ != nullptr) remove_socket(*place_);
  return 0;
}

}  // namespace

int serve(Store &store, Backing *db, const Options &options, SocketPlace *place, int listen_fd) {
  Server server(store, db, options, place, listen_fd);
  const int status = server.run();
  if (options.stats && status == 0)
    std::printf("tqd: commits=%llu sets=%llu\n",
                static_cast<unsigned long long>(db ? db->commits() : 0),
                static_cast<unsigned long long>(server.sets()));
  return status;
}

}  // namespace tqd
