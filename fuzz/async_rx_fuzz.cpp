// async_rx_fuzz.cpp - libFuzzer target for the event-loop client's receive
// path.
//
// Each input is a script, run on this one thread, for an event-loop handle
// and the daemon end of its connection (an in-process listening socket):
// requests of every kind, watches, cancels and unwatches on the client
// side; on the daemon side answers built from the requests that arrived
// (with chosen or random kinds, cookies, result codes, types, values and
// length items), notifications, raw garbage, and the close of the
// connection; tq_async_process runs between them. The handle is closed at
// the end.
//
// Checked for every input:
//  - every accepted request's callback runs exactly once (counting the
//    close), with a status from 0 to 10, and a callback never runs from
//    inside the call that queued the request;
//  - every watch gets exactly one last call (TQ_ERR_CANCELLED or
//    TQ_ERR_SHUTDOWN) and nothing after it;
//  - tq_async_process never returns -2 (no callback closes the handle).
// Sanitizer reports and crashes are found by the build itself.
//
// No step waits on the clock, so an input always runs the same way:
//   async_rx_fuzz crash-file        (replay one input)
//   async_rx_fuzz -max_total_time=60 [corpus-dir]

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tq.h"
#include "tq_async.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "async_rx_fuzz: %s\n", what);
  abort();
}

// Reads the script.
struct Input {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | byte();
    return v;
  }
  Bytes take(size_t len) {
    if (len > n) len = n;
    Bytes b(p, p + len);
    p += len;
    n -= len;
    return b;
  }
};

// The daemon end: one listening socket for the whole run.
struct Listener {
  std::string path;
  int fd = -1;
  Listener() {
    char tmpl[] = "/tmp/tq-async-fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    path = std::string(tmpl) + "/sock";
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
      fail("listen");
  }
};

Listener &listener() {
  static Listener l;
  return l;
}

struct Calls {
  std::map<tq_async_id, int> requests;  // id -> callbacks run
  std::map<tq_async_id, bool> watches;  // id -> last call seen
  bool queuing = false;                 // inside a call that queues
};

void on_reply(tq_async *, const tq_async_reply *r, void *arg) {
  Calls *c = static_cast<Calls *>(arg);
  if (c->queuing) fail("callback from inside the queuing call");
  if (static_cast<int>(r->status) < 0 || r->status > TQ_ERR_CANCELLED) fail("status out of range");
  if (r->value.len > TQ_MAX_VALUE_LEN) fail("value longer than a value");
  if (++c->requests[r->id] > 1) fail("a request's callback ran twice");
}

void on_watch(tq_async *, const tq_async_reply *r, void *arg) {
  Calls *c = static_cast<Calls *>(arg);
  if (c->queuing) fail("watch callback from inside a queuing call");
  auto it = c->watches.find(r->id);
  if (it == c->watches.end()) fail("a watch callback for no watch");
  if (it->second) fail("a watch callback after its last one");
  if (r->status == TQ_ERR_CANCELLED || r->status == TQ_ERR_SHUTDOWN) it->second = true;
}

void on_notify(tq_async *, const char *table, uint32_t, const char *field, void *) {
  if (strlen(table) > 63 || strlen(field) > 63) fail("name longer than a name");
}

const char *const kTables[] = {"t", "u", ""};
const char *const kFields[] = {"f", "g", "h"};

// Answers one request the daemon end has received, shaped by the input.
Bytes answer(Input &in, const muxdx_pdu &req) {
  uint8_t how = in.byte();
  if (how % 8 == 7) return in.take(in.byte() * 3u);  // raw bytes
  muxdx_pdu p;
  memset(&p, 0, sizeof p);
  p.kind = how % 8 == 6 ? in.byte() % MUXDX_PDU_KINDS : req.kind + 1;
  p.cookie = how % 8 == 5 ? in.u32() : req.cookie;
  p.result = how & 0x10 ? in.byte() : 0;
  memcpy(p.table, req.table, sizeof p.table);
  memcpy(p.field, req.field, sizeof p.field);
  if (p.field[0] == '\0')
    snprintf(p.field, sizeof p.field, "%.*s", in.byte() % 64,
             "named-by-index-0123456789012345678901234567890123456789012345678");
  p.row = req.row;
  p.value_type = how & 0x20 ? in.byte() % 12 : TQ_TYPE_STRING;
  Bytes v = in.take(in.byte() + (how & 0x40 ? 1u : 0u));
  p.value_len = static_cast<uint16_t>(v.size() > 256 ? 256 : v.size());
  if (p.value_len > 0) memcpy(p.value, v.data(), p.value_len);
  Bytes out(MUXDX_MAX_PDU_LEN + 16);
  int n = muxdx_encode_pdu(out.data(), static_cast<uint32_t>(out.size()), &p);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (how & 0x80 && !out.empty()) {
    // A length item after everything: it overrides the value length.
    uint16_t l = static_cast<uint16_t>(in.u32());
    out.insert(out.end(), {'L', 0, 2, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Listener &l = listener();
  Input in{data, size};
  tq_async_options o;
  tq_async_options_init(&o);
  o.path = l.path.c_str();
  o.max_in_flight = 1 + in.byte() % 8;
  tq_error err;
  tq_async *a = tq_async_open(&o, &err);
  if (a == nullptr) fail("open");
  int conn = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) fail("accept");
  Calls calls;
  tq_async_on_notify(a, on_notify, nullptr);
  std::vector<muxdx_pdu> received;
  std::vector<tq_async_id> ids, watch_ids;

  for (int step = 0; step < 96 && in.n > 0; step++) {
    uint8_t op = in.byte();
    const char *table = kTables[(op >> 4) % 3];
    const char *field = kFields[(op >> 6) % 3];
    tq_async_id id = 0;
    tq_error e = TQ_ERR_INVALID;
    calls.queuing = true;
    switch (op % 12) {
      case 0:
        e = tq_async_get(a, table, in.byte() % 3, field, on_reply, &calls, &id);
        break;
      case 1: {
        tq_async_value v;
        Bytes b = in.take(in.byte());
        v.type = in.byte() % 10;
        v.len = static_cast<uint32_t>(b.size());
        if (!b.empty()) memcpy(v.data, b.data(), b.size());
        e = tq_async_set(a, table, 0, field, &v, on_reply, &calls, &id);
        break;
      }
      case 2:
        e = op & 8 ? tq_async_fieldinfo_byindex(a, table, 0, in.byte(), on_reply, &calls, &id)
                   : tq_async_fieldinfo(a, table, 0, field, on_reply, &calls, &id);
        break;
      case 3:
        e = op & 8 ? tq_async_lock(a, table, on_reply, &calls, &id)
                   : tq_async_subscribe(a, table, op & 4, on_reply, &calls, &id);
        break;
      case 4: {
        tq_error w = tq_async_watch(a, table, in.byte() % 2, field, on_watch, &calls, &id);
        if (w == TQ_ERR_NONE) {
          calls.watches[id] = false;
          watch_ids.push_back(id);
        }
        break;
      }
      case 5:
        if (!ids.empty()) (void)tq_async_cancel(a, ids[in.byte() % ids.size()]);
        break;
      case 6:
        if (!watch_ids.empty()) (void)tq_async_unwatch(a, watch_ids[in.byte() % watch_ids.size()]);
        break;
      default:
        break;
    }
    calls.queuing = false;
    if (e == TQ_ERR_NONE && id != 0) {
      if (calls.requests.count(id)) fail("an id used twice");
      calls.requests[id] = 0;
      ids.push_back(id);
    }
    // The daemon end takes in what arrived.
    if (conn >= 0) {
      uint8_t buf[1024];
      ssize_t n;
      while ((n = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        muxdx_pdu p;
        if (muxdx_parse_pdu(buf, static_cast<uint32_t>(n), &p) == 0) received.push_back(p);
      }
    }
    switch (op % 12) {
      case 7:
      case 8:
        if (conn >= 0 && !received.empty()) {
          Bytes b = answer(in, received[in.byte() % received.size()]);
          (void)send(conn, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        break;
      case 9:
        if (conn >= 0) {
          muxdx_pdu p;
          memset(&p, 0, sizeof p);
          p.kind = MUXDX_PDU_NOTIFY;
          snprintf(p.table, sizeof p.table, "%s", table);
          snprintf(p.field, sizeof p.field, "%s", op & 8 ? "" : field);
          p.row = in.byte() % 2;
          uint8_t out[MUXDX_MAX_PDU_LEN];
          int n = muxdx_encode_pdu(out, sizeof out, &p);
          if (n > 0) (void)send(conn, out, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        break;
      case 10:
        if (conn >= 0) {
          Bytes b = in.take(in.byte() * 2u);
          if (!b.empty()) (void)send(conn, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        break;
      case 11:
        if (conn >= 0 && (op & 0xF0) == 0xF0) {
          close(conn);
          conn = -1;
        }
        break;
      default:
        break;
    }
    int rc = tq_async_process(a);
    if (rc == -2) fail("process reported a close nobody asked for");
  }
  for (int i = 0; i < 4; i++)
    if (tq_async_process(a) == -2) fail("process reported a close nobody asked for");
  tq_async_close(a);
  if (conn >= 0) close(conn);
  for (auto [id, n] : calls.requests)
    if (n != 1) fail("a request's callback did not run exactly once");
  for (auto [id, last] : calls.watches)
    if (!last) fail("a watch without its last call");
  return 0;
}
