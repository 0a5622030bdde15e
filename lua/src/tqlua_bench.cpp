// tqlua_bench.cpp - the C sides of the Lua module's benchmark pairs
// (bench/lua_bench.lua): the same get from C on the same blocking handle,
// and the C event-loop client with a number of gets in flight. Not part of
// the module's interface (their names start with an underscore).

#include <time.h>
#include <tq_async.h>

#include <cstring>

#include "tqlua_int.h"

namespace tqlua {

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// tq._now(): a monotonic clock in seconds.
int l_now(lua_State *L) {
  lua_pushnumber(L, now());
  return 1;
}

struct Pipe {
  const char *table;
  uint32_t row;
  const char *field;
  double until;
  long done;
  long outstanding;
  bool failed;
};

void on_reply(tq_async *a, const tq_async_reply *r, void *arg) {
  Pipe *p = static_cast<Pipe *>(arg);
  if (r->status != TQ_ERR_NONE) p->failed = true;
  p->done++;
  p->outstanding--;
  if (!p->failed && now() < p->until) {
    if (tq_async_get(a, p->table, p->row, p->field, on_reply, p, nullptr) == TQ_ERR_NONE)
      p->outstanding++;
    else
      p->failed = true;
  }
}

// tq._c_async_rate(path, table, row, field, in_flight, seconds): gets per
// second of the C event-loop client keeping in_flight gets on the socket.
int l_c_async_rate(lua_State *L) {
  tq_async_options o;
  tq_async_options_init(&o);
  o.path = luaL_checkstring(L, 1);
  Pipe p{luaL_checkstring(L, 2),
         static_cast<uint32_t>(luaL_checknumber(L, 3)),
         luaL_checkstring(L, 4),
         0,
         0,
         0,
         false};
  const int in_flight = static_cast<int>(luaL_checknumber(L, 5));
  const double seconds = luaL_checknumber(L, 6);
  tq_error err = TQ_ERR_NONE;
  tq_async *a = tq_async_open(&o, &err);
  if (a == nullptr) return luaL_error(L, "tq._c_async_rate: no handle (%d)", err);
  const double t0 = now();
  p.until = t0 + seconds;
  for (int i = 0; i < in_flight; i++)
    if (tq_async_get(a, p.table, p.row, p.field, on_reply, &p, nullptr) == TQ_ERR_NONE)
      p.outstanding++;
  while (!p.failed && p.outstanding > 0) {
    wait_readable(tq_async_fd(a), 100);
    if (tq_async_process(a) < 0) p.failed = true;
  }
  const double took = now() - t0;
  tq_async_close(a);
  if (p.failed) return luaL_error(L, "tq._c_async_rate: a get failed");
  lua_pushnumber(L, static_cast<double>(p.done) / took);
  return 1;
}

}  // namespace

void open_bench(lua_State *L) {
  lua_pushcfunction(L, l_now);
  lua_setfield(L, -2, "_now");
  lua_pushcfunction(L, l_c_async_rate);
  lua_setfield(L, -2, "_c_async_rate");
}

}  // namespace tqlua
