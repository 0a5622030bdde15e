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
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tq.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tqd.h"

namespace tqd {

namespace {

// epoll tags of the two fixed descriptors; clients are numbered from 2.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kSignalId = 1;
// Packets read from one client before the loop turns to the others.
constexpr int kReadBurst = 64;
constexpr size_t kRxSize = 32768;

struct TableState {
  const Table *def = nullptr;
  std::vector<std::vector<Bytes>> cells;  // [row][field]
  std::unordered_map<std::string, size_t> field_index;
  uint64_t lock_owner = 0;  // connection id, 0 when unlocked
};

struct Conn {
  int fd = -1;
  uint64_t id = 0;
  std::deque<Bytes> out;   // packets waiting for room in the socket
  uint32_t delayed = 0;    // answers waiting in the timer queue
  uint64_t requests = 0;   // requests received
  bool closing = false;    // close once everything owed has been sent
  bool dead = false;       // to be closed by the sweep
  bool want_out = false;   // EPOLLOUT registered
  std::vector<bool> subs;  // subscribed, per table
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

void copy_name(char (&dst)[MUXDX_NAME_SIZE], const std::string &src) {
  std::snprintf(dst, sizeof dst, "%s", src.c_str());
}

class Server {
 public:
  Server(const Schema &schema, const Options &opt) : opt_(opt) {
    tables_.resize(schema.tables.size());
    for (size_t t = 0; t < schema.tables.size(); t++) {
      const Table &def = schema.tables[t];
      TableState &ts = tables_[t];
      ts.def = &def;
      ts.cells.assign(def.rows, std::vector<Bytes>(def.fields.size()));
      for (size_t f = 0; f < def.fields.size(); f++) {
        ts.field_index.emplace(def.fields[f].name, f);
        for (uint32_t r = 0; r < def.rows; r++) ts.cells[r][f] = def.fields[f].init[r];
      }
      table_index_.emplace(def.name, t);
    }
  }

  int run();

 private:
  // --- requests ----------------------------------------------------------
  TableState *find_table(const char *name, size_t *index = nullptr) {
    auto it = table_index_.find(name);
    if (it == table_index_.end()) return nullptr;
    if (index) *index = it->second;
    return &tables_[it->second];
  }

  // The field a request names: by name when it has one, else by number.
  static const Field *find_field(const TableState &ts, const muxdx_pdu &req, size_t *index) {
    size_t f;
    if (req.field[0]) {
      auto it = ts.field_index.find(req.field);
      if (it == ts.field_index.end()) return nullptr;
      f = it->second;
    } else {
      f = req.field_no;
      if (f >= ts.def->fields.size()) return nullptr;
    }
    *index = f;
    return &ts.def->fields[f];
  }

  static uint8_t check_value(const Field &f, const muxdx_pdu &req) {
    if (req.value_type != f.type) return MUXDX_RES_TYPE;
    const uint32_t size = fixed_size(f.type);
    if (size) return req.value_len == size ? MUXDX_RES_OK : MUXDX_RES_ENCODING;
    if (f.type == TQ_TYPE_ENUM) {
      for (const auto &v : f.values)
        if (v.size() == req.value_len && std::memcmp(v.data(), req.value, req.value_len) == 0)
          return MUXDX_RES_OK;
      return MUXDX_RES_ENCODING;
    }
    if (req.value_len > f.max_len) return MUXDX_RES_TOO_LONG;
    if (f.type == TQ_TYPE_ASCII && !tq_verify_printable_ascii(req.value, req.value_len))
      return MUXDX_RES_ENCODING;
    if (f.type == TQ_TYPE_STRING && !tq_verify_utf8_encoding(req.value, req.value_len))
      return MUXDX_RES_ENCODING;
    return MUXDX_RES_OK;
  }

  void answer(Conn &c, const muxdx_pdu &req, muxdx_pdu &rsp);
  void notify(size_t table, uint32_t row, const std::string &field);

  // --- connections -------------------------------------------------------
  void accept_clients();
  void on_conn_event(Conn &c, uint32_t events);
  void read_conn(Conn &c);
  void handle_packet(Conn &c, const uint8_t *data, size_t len);
  void send_packet(Conn &c, Bytes packet);
  void flush(Conn &c);
  void drop(Conn &c, const char *why);
  void maybe_finish(Conn &c);
  void update_events(Conn &c);
  void run_timers();
  void sweep();
  int next_timeout() const;

  const Options &opt_;
  std::vector<TableState> tables_;
  std::unordered_map<std::string, size_t> table_index_;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::deque<Delayed> timers_;
  uint64_t next_id_ = 2;
  int epfd_ = -1;
  int listen_fd_ = -1;
  bool listen_paused_ = false;
  bool stop_ = false;
};

void Server::answer(Conn &c, const muxdx_pdu &req, muxdx_pdu &rsp) {
  std::memset(&rsp, 0, sizeof rsp);
  rsp.kind = req.kind + 1;
  rsp.cookie = req.cookie;
  std::memcpy(rsp.table, req.table, sizeof rsp.table);
  rsp.row = req.row;
  std::memcpy(rsp.field, req.field, sizeof rsp.field);

  size_t t = 0;
  TableState *ts = find_table(req.table, &t);
  if (!ts) {
    rsp.result = MUXDX_RES_NOT_FOUND;
    return;
  }

  switch (req.kind) {
    case MUXDX_PDU_SUBSCRIBE:
      c.subs[t] = req.flag != 0;
      return;
    case MUXDX_PDU_LOCK:
      if (req.flag) {
        if (ts->lock_owner && ts->lock_owner != c.id)
          rsp.result = MUXDX_RES_ERROR;
        else
          ts->lock_owner = c.id;
      } else if (ts->lock_owner && ts->lock_owner != c.id) {
        rsp.result = MUXDX_RES_ERROR;
      } else {
        ts->lock_owner = 0;
      }
      return;
    default:
      break;
  }

  if (req.kind == MUXDX_PDU_SET && ts->lock_owner && ts->lock_owner != c.id) {
    rsp.result = MUXDX_RES_ERROR;
    return;
  }
  size_t fi = 0;
  const Field *f = req.row < ts->def->rows ? find_field(*ts, req, &fi) : nullptr;
  if (!f || (req.kind == MUXDX_PDU_SET && !req.field[0])) {
    rsp.result = MUXDX_RES_NOT_FOUND;
    return;
  }
  copy_name(rsp.field, f->name);
  Bytes &cell = ts->cells[req.row][fi];

  switch (req.kind) {
    case MUXDX_PDU_INFO:
      rsp.value_type = static_cast<uint16_t>(f->type);
      if (f->type == TQ_TYPE_ENUM) {
        rsp.value_len = static_cast<uint16_t>(f->value_list.size());
        std::memcpy(rsp.value, f->value_list.data(), f->value_list.size());
      } else {
        rsp.value_len = static_cast<uint16_t>(f->max_len);
      }
      return;
    case MUXDX_PDU_GET:
      rsp.value_type = static_cast<uint16_t>(f->type);
      rsp.value_len = static_cast<uint16_t>(cell.size());
      if (!cell.empty()) std::memcpy(rsp.value, cell.data(), cell.size());
      return;
    case MUXDX_PDU_SET:
      rsp.result = check_value(*f, req);
      if (rsp.result == MUXDX_RES_OK) {
        cell.assign(req.value, req.value + req.value_len);
        notify(t, req.row, f->name);
      }
      return;
    default:
      return;
  }
}

// Every successful set is notified, also one that stores the value already
// held, to every connection subscribed to the table (the setter included).
void Server::notify(size_t table, uint32_t row, const std::string &field) {
  muxdx_pdu ntf;
  std::memset(&ntf, 0, sizeof ntf);
  ntf.kind = MUXDX_PDU_NOTIFY;
  copy_name(ntf.table, tables_[table].def->name);
  ntf.row = row;
  copy_name(ntf.field, field);
  const Bytes packet = encode(ntf);
  for (auto &entry : conns_) {
    Conn &c = *entry.second;
    if (!c.dead && c.subs[table]) send_packet(c, packet);
  }
}

void Server::handle_packet(Conn &c, const uint8_t *data, size_t len) {
  muxdx_pdu req;
  // Packets that do not parse, and PDUs that are not requests, are ignored:
  // there is no cookie to answer to.
  if (muxdx_parse_pdu(data, static_cast<uint32_t>(len), &req) != 0) return;
  if (!is_request(req.kind)) return;
  c.requests++;
  muxdx_pdu rsp;
  answer(c, req, rsp);
  const bool dropped = opt_.drop_every && c.requests % opt_.drop_every == 0;
  if (!dropped && !c.dead) {
    Bytes packet = encode(rsp);
    if (opt_.delay_ms) {
      if (c.out.size() + c.delayed >= opt_.queue_limit) {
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
  if (opt_.close_after && c.requests >= opt_.close_after) {
    c.closing = true;
    update_events(c);
    maybe_finish(c);
  }
}

void Server::send_packet(Conn &c, Bytes packet) {
  if (c.dead || packet.empty()) return;
  if (c.out.empty()) {
    const ssize_t n = send(c.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) return;
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR)) {
      drop(c, nullptr);
      return;
    }
  }
  if (c.out.size() + c.delayed >= opt_.queue_limit) {
    drop(c, "output queue full");
    return;
  }
  c.out.push_back(std::move(packet));
  update_events(c);
}

void Server::flush(Conn &c) {
  while (!c.out.empty() && !c.dead) {
    const Bytes &p = c.out.front();
    const ssize_t n = send(c.fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(p.size())) {
      c.out.pop_front();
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
  if (why) std::fprintf(stderr, "tqd: dropping client %llu: %s\n", (unsigned long long)c.id, why);
  c.dead = true;
}

void Server::maybe_finish(Conn &c) {
  if (c.closing && c.out.empty() && c.delayed == 0) drop(c, nullptr);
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
  for (int i = 0; i < kReadBurst && !c.dead && !c.closing; i++) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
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
    c->subs.assign(tables_.size(), false);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::perror("tqd: epoll_ctl");
      close(fd);
      continue;
    }
    conns_.emplace(c->id, std::move(c));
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
  if (timers_.empty()) return -1;
  const int32_t left = static_cast<int32_t>(static_cast<uint32_t>(timers_.front().due) -
                                            static_cast<uint32_t>(tq_nowms()));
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
    for (auto &ts : tables_)
      if (ts.lock_owner == c.id) ts.lock_owner = 0;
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

bool make_socket_dir(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string dir = path.substr(0, slash);
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "tqd: cannot create directory %s: %s\n", part.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  return true;
}

int Server::run() {
  const std::string &path = opt_.socket_path;
  if (path.size() > 107) {
    std::fprintf(stderr, "tqd: socket path longer than 107 bytes: %s\n", path.c_str());
    return 1;
  }
  if (!make_socket_dir(path)) return 1;

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int sfd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("tqd: signalfd");
    return 1;
  }

  listen_fd_ = tq_server_socket_init(path.c_str());
  if (listen_fd_ < 0) {
    if (listen_fd_ == -5)
      std::fprintf(stderr, "tqd: another daemon already serves %s\n", path.c_str());
    else
      std::fprintf(stderr, "tqd: cannot listen on %s\n", path.c_str());
    close(sfd);
    return 1;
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
    unlink(path.c_str());
    return 1;
  }

  std::fprintf(stderr, "tqd: listening on %s\n", path.c_str());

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
    run_timers();
    sweep();
  }

  for (auto &entry : conns_) close(entry.second->fd);
  conns_.clear();
  close(listen_fd_);
  close(epfd_);
  close(sfd);
  unlink(path.c_str());
  return 0;
}

}  // namespace

int serve(const Schema &schema, const Options &options) {
  Server server(schema, options);
  return server.run();
}

}  // namespace tqd
