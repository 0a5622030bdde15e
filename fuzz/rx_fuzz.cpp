// rx_fuzz.cpp - libFuzzer target for the client's receive path.
//
// Each input is a script for an in-process daemon that serves one live
// handle. Caller threads make calls; the daemon (this thread) answers them
// with what the input says: responses with chosen or random kinds, cookies,
// result codes, types and values, garbage, truncated and oversized packets,
// notifications with names of any length, subscriber callback changes, and
// finally a close of the connection (or a tq_destroy with calls waiting), so
// that every waiting call returns at once instead of after its 10 s deadline.
//
// Checked for every input:
//  - every call returns, with a code from 0 to 9;
//  - at a close, a call whose answer was sent (a packet whose first 32768
//    bytes parse as a PDU of its response kind and cookie) did not end with
//    TQ_ERR_SHUTDOWN or TQ_ERR_TIMEOUT, and every other call ended with
//    TQ_ERR_SHUTDOWN, unless such an answer had been sent before its
//    request came (the client may then have taken it or not); the error
//    callback ran exactly once;
//  - the handle can be destroyed, and no thread of it is left afterwards.
// Sanitizer reports and crashes are found by the build itself.
//
// The script waits for each call's request to arrive before it goes on, so
// one input always produces the same packets (the library's own threads
// still interleave freely, so coverage may differ slightly between runs); a
// run is reproducible with
//   rx_fuzz -seed=1 -runs=N            (deterministic sequence of inputs)
//   rx_fuzz crash-file                 (replay one input)
// and a time-boxed run is  rx_fuzz -max_total_time=60 [corpus-dir].

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/listener.h"
#include "support/pdus.h"
#include "support/wait.h"
#include "tq.h"

namespace {

using tqtest::Bytes;

constexpr size_t kRxLimit = 32768;    // the client's receive buffer
constexpr size_t kMaxCalls = 12;      // calls per input
constexpr size_t kMaxOps = 64;        // script steps per input
constexpr int kRequestWaitMs = 1000;  // a request that does not come is a fault elsewhere

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "rx_fuzz: %s\n", what);
  abort();
}

int thread_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Polls often: the waits of one input add up over a fuzzing run.
template <class Pred>
bool wait_until(Pred pred, int ms) {
  return tqtest::wait_until(pred, std::chrono::milliseconds(ms), std::chrono::microseconds(200));
}

// The listening socket, made once per process.
tqtest::TempListener &daemon_socket() {
  static tqtest::TempListener d("tqfuzz", 4);
  return d;
}

// Reads the input from the front; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
  // n bytes: from the input while it lasts, then a fixed pattern.
  Bytes take(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = n_ > 0 ? byte() : static_cast<uint8_t>('a' + i % 26);
    return out;
  }

 private:
  const uint8_t *p_;
  size_t n_;
};

std::atomic<int> g_errors{0};
void on_error(void *) {
  g_errors.fetch_add(1);
}
std::atomic<long> g_notified{0};
void on_notify(const char *table, uint32_t, const char *field, void *) {
  if (strlen(table) > 63 || strlen(field) > 63) fail("subscriber got a name over 63 characters");
  g_notified.fetch_add(1);
}

// One call on its own thread, with exact-size heap buffers so that any
// write beyond them is caught.
struct CallState {
  uint32_t kind = 0;    // expected response kind
  uint32_t cookie = 0;  // from its request
  bool sent = false;    // the request arrived
  bool answered = false;
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};
  std::thread thread;
};

void run_call(tq_handle *h, uint8_t which, uint32_t size, uint32_t row, CallState *cs) {
  tq_error r = TQ_ERR_UNKNOWN;
  switch (which % 10) {
    case 0: {
      uint32_t v;
      r = tq_get_uint(h, "t", row, "f", &v);
      break;
    }
    case 1: {
      char *buf = static_cast<char *>(malloc(size));
      r = tq_get_string(h, "t", row, "f", buf, size);
      free(buf);
      break;
    }
    case 2: {
      uint8_t *mac = static_cast<uint8_t *>(malloc(6));
      r = tq_get_mac(h, "t", row, "f", mac);
      free(mac);
      break;
    }
    case 3: {
      uint8_t *a = static_cast<uint8_t *>(malloc(16));
      r = tq_get_ipv6(h, "t", row, "f", a);
      free(a);
      break;
    }
    case 4: {
      int64_t v;
      r = tq_get_int64(h, "t", row, "f", &v);
      break;
    }
    case 5: {
      int32_t type;
      uint32_t len;
      char *e = static_cast<char *>(malloc(size));
      r = tq_get_fieldinfo(h, "t", row, "f", &type, &len, e, size);
      free(e);
      break;
    }
    case 6: {
      int32_t type;
      uint32_t len;
      const uint32_t name_size = size % 70;
      char *name = static_cast<char *>(malloc(name_size + 1));
      char *e = static_cast<char *>(malloc(size));
      r = tq_get_fieldinfo_byindex(h, "t", row, static_cast<int>(row), &type, &len, name, name_size,
                                   e, size);
      free(e);
      free(name);
      break;
    }
    case 7: {
      std::string v(size % 257, 'v');
      r = tq_set_string(h, "t", row, "f", v.c_str());
      break;
    }
    case 8:
      r = tq_lock_table(h, "t");
      break;
    default:
      r = tq_subscribe(h, "t", static_cast<uint8_t>(size & 1));
      break;
  }
  cs->result.store(static_cast<int>(r));
  cs->done.store(true);
}

// Receives one request; false when none came.
bool take_request(int conn, CallState *cs) {
  pollfd p = {conn, POLLIN, 0};
  if (poll(&p, 1, kRequestWaitMs) != 1) return false;
  uint8_t buf[1024];
  const ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return false;
  muxdx_pdu req;
  if (muxdx_parse_pdu(buf, static_cast<uint32_t>(n), &req) != 0) fail("client sent an invalid PDU");
  cs->kind = req.kind + 1;
  cs->cookie = req.cookie;
  return true;
}

using tqtest::encode;
using tqtest::put_item;

// A response built from the input, addressed to `to` or to a random cookie
// and kind.
Bytes make_response(Input &in, const CallState *to) {
  muxdx_pdu p = tqtest::make_pdu(0);
  const uint8_t mode = in.byte();
  p.kind = (to != nullptr && mode % 4 != 0) ? to->kind : in.byte() % MUXDX_PDU_KINDS;
  p.cookie = (to != nullptr && mode % 8 != 1) ? to->cookie : in.u32();
  p.result = mode & 0x40 ? in.byte() : 0;
  p.value_type = in.byte() % 12;
  p.row = in.byte();
  const size_t tlen = in.byte() % 64, flen = in.byte() % 64;
  Bytes t = in.take(tlen), f = in.take(flen);
  std::copy(t.begin(), t.end(), p.table);
  std::copy(f.begin(), f.end(), p.field);
  for (size_t i = 0; i < tlen; ++i)
    if (p.table[i] == 0) p.table[i] = 'x';
  for (size_t i = 0; i < flen; ++i)
    if (p.field[i] == 0) p.field[i] = 'x';
  p.value_len = static_cast<uint16_t>(in.u16() % 257);
  Bytes v = in.take(p.value_len);
  std::copy(v.begin(), v.end(), p.value);
  return encode(p);
}

// The (kind, cookie) of every answer sent, in order.
using Answers = std::vector<std::pair<uint32_t, uint32_t>>;

// Marks the calls that `packet` answers, as the client's receive sees it,
// and keeps its kind and cookie.
void note_answers(const Bytes &packet, std::vector<CallState *> &calls, Answers &answers) {
  muxdx_pdu p;
  const size_t n = packet.size() < kRxLimit ? packet.size() : kRxLimit;
  if (n == 0 || muxdx_parse_pdu(packet.data(), static_cast<uint32_t>(n), &p) != 0) return;
  answers.emplace_back(p.kind, p.cookie);
  for (CallState *c : calls)
    if (c->sent && c->kind == p.kind && c->cookie == p.cookie) c->answered = true;
}

// Whether an answer with c's kind and cookie was sent before c's request
// came: the worker may still have had it unread when c was registered, and
// then c takes it, or it was dropped before; either way is right.
bool early_answer(const Answers &answers, const CallState *c) {
  for (const auto &[kind, cookie] : answers)
    if (kind == c->kind && cookie == c->cookie) return true;
  return false;
}

void send_packet(int conn, const Bytes &packet) {
  if (packet.empty()) return;  // a zero-length packet reads as a close
  (void)send(conn, packet.data(), packet.size(), MSG_NOSIGNAL);
}

void join_all(std::vector<CallState *> &calls, const char *what) {
  for (CallState *c : calls) {
    if (!wait_until([c] { return c->done.load(); }, 5000)) fail(what);
    c->thread.join();
    const int r = c->result.load();
    if (r < TQ_ERR_NONE || r > TQ_ERR_UNKNOWN) fail("a call returned a code outside 0..9");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tqtest::TempListener &d = daemon_socket();
  Input in(data, size);
  const int threads0 = thread_count();
  g_errors.store(0);

  tq_handle *h = tq_init_ex(d.path().c_str());
  if (h == nullptr) fail("tq_init_ex failed");
  const int conn = d.accept_one(5000);
  if (conn < 0) fail("no connection");
  tq_error_cb(h, on_error, nullptr);

  std::vector<CallState *> calls;
  Answers answers;
  bool destroyed = false;
  for (size_t step = 0; step < kMaxOps && !in.empty() && !destroyed; ++step) {
    const uint8_t op = in.byte();
    switch (op % 9) {
      case 0:
      case 1: {  // a call
        if (calls.size() >= kMaxCalls) break;
        CallState *cs = new CallState;
        const uint8_t which = in.byte();
        const uint32_t bufsize = 1 + in.byte() % 300;
        const uint32_t row = in.byte();
        cs->thread = std::thread(run_call, h, which, bufsize, row, cs);
        calls.push_back(cs);
        cs->sent = take_request(conn, cs);
        if (!cs->sent) {
          // Nothing was sent, so the call must end by itself.
          if (!wait_until([cs] { return cs->done.load(); }, 5000)) fail("unsent call hangs");
        }
        break;
      }
      case 2:
      case 3: {  // a response to a waiting call, or to nobody
        CallState *to = nullptr;
        if (!calls.empty() && (op & 0x80) == 0) to = calls[in.byte() % calls.size()];
        const Bytes b = make_response(in, to && to->sent ? to : nullptr);
        note_answers(b, calls, answers);
        send_packet(conn, b);
        break;
      }
      case 4: {  // raw bytes
        const Bytes b = in.take(1 + in.byte());
        note_answers(b, calls, answers);
        send_packet(conn, b);
        break;
      }
      case 5: {  // a notification, names of any length
        Bytes b = {'N'};
        put_item(b, 'T', in.take(in.byte() % 100));
        if (op & 0x10) put_item(b, 'X', {in.byte(), in.byte()});
        put_item(b, 'F', in.take(in.byte() % 100));
        send_packet(conn, b);
        break;
      }
      case 6: {  // longer than the receive buffer, maybe an answer in front
        Bytes b;
        if (!calls.empty() && (op & 0x20)) b = make_response(in, calls[in.byte() % calls.size()]);
        const size_t total = kRxLimit - 64 + in.u16() % 4096;
        if (b.size() + 3 < total) {
          if (op & 0x40) {
            put_item(b, 'Q', Bytes(total - b.size() - 3, 0x51));
          } else {
            while (b.size() < total) b.push_back(in.byte());
          }
        }
        note_answers(b, calls, answers);
        send_packet(conn, b);
        break;
      }
      case 7:  // install or remove the subscriber callback (dispatcher only)
        if (tq_subscribe_cb(h, (op & 0x10) ? on_notify : nullptr, nullptr) != TQ_ERR_NONE)
          fail("tq_subscribe_cb failed");
        break;
      default:  // destroy with calls waiting, or end the script
        if (op & 0x10) {
          tq_destroy(h);
          destroyed = true;
        } else {
          step = kMaxOps;
        }
        break;
    }
  }

  close(conn);
  if (destroyed) {
    // Calls still waiting end with TQ_ERR_SHUTDOWN, those answered first
    // may have their answer; only the codes are checked.
    join_all(calls, "a call waiting at tq_destroy did not return");
  } else {
    join_all(calls, "a call did not return after the connection closed");
    for (CallState *c : calls) {
      const int r = c->result.load();
      if (c->answered && (r == TQ_ERR_SHUTDOWN || r == TQ_ERR_TIMEOUT))
        fail("an answered call ended without its answer");
      if (c->sent && !c->answered && !early_answer(answers, c) && r != TQ_ERR_SHUTDOWN)
        fail("an unanswered call did not end with TQ_ERR_SHUTDOWN");
    }
    if (!wait_until([] { return g_errors.load() > 0; }, 5000))
      fail("error callback did not run after the close");
    tq_destroy(h);
    if (g_errors.load() != 1) fail("error callback ran more than once");
  }
  for (CallState *c : calls) delete c;
  // The worker and pool threads wind down on their own; none may remain.
  if (!wait_until([threads0] { return thread_count() <= threads0; }, 5000))
    fail("threads left behind after tq_destroy");
  return 0;
}
