// tqlua_async.cpp - the core of the module's event-loop client: a handle
// of tq_async.h (tq._async_open) whose calls only queue a request and give
// its id. The coroutine layer (tqlua_async.lua) builds tq.async on it.
//
// The library runs reply, state and notification callbacks inside
// tq_async_process and tq_async_close, on the caller's thread. They never
// enter Lua either: each copies what it got into the handle's list of
// records, and core:process(handler) calls handler for each record after
// the library's call returned, so a Lua error or a coroutine switch never
// crosses the library's frames.

#include <tq_async.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "tqlua_int.h"

namespace tqlua {

namespace {

enum RecKind { kReply, kState, kNotify };

struct Rec {
  RecKind kind;
  tq_async_id id;
  tq_async_op op;
  tq_error status;
  char table[TQ_MAX_NAME_LEN + 1];
  uint32_t row;
  char field[TQ_MAX_NAME_LEN + 1];
  tq_async_value value;
  uint32_t length;
  int state;
  int reason;
};

struct Core {
  tq_async *a = nullptr;                           // NULL once closed
  bool reconnect = false;                          // a lost connection is made again
  std::deque<Rec> recs;                            // waiting for process or drain
  std::unordered_map<std::string, int32_t> types;  // "table\0field" -> type
};

struct Box {
  Core *c;
};

Core *check_core(lua_State *L) {
  Core *c = static_cast<Box *>(luaL_checkudata(L, 1, kAsyncMeta))->c;
  if (c == nullptr) luaL_error(L, "tq: an event-loop handle used after its collection");
  return c;
}

std::string type_key(const char *table, const char *field) {
  std::string k(table);
  k.push_back('\0');
  k.append(field);
  return k;
}

void on_reply(tq_async *, const tq_async_reply *r, void *arg) {
  Core *c = static_cast<Core *>(arg);
  Rec rec{};
  rec.kind = kReply;
  rec.id = r->id;
  rec.op = r->op;
  rec.status = r->status;
  std::snprintf(rec.table, sizeof rec.table, "%s", r->table != nullptr ? r->table : "");
  rec.row = r->row;
  std::snprintf(rec.field, sizeof rec.field, "%s", r->field != nullptr ? r->field : "");
  rec.value = r->value;
  rec.length = r->length;
  c->recs.push_back(rec);
}

void on_state(tq_async *, tq_async_state state, int reason, void *arg) {
  Rec rec{};
  rec.kind = kState;
  rec.state = state;
  rec.reason = reason;
  static_cast<Core *>(arg)->recs.push_back(rec);
}

void on_notify(tq_async *, const char *table, uint32_t row, const char *field, void *arg) {
  Rec rec{};
  rec.kind = kNotify;
  std::snprintf(rec.table, sizeof rec.table, "%s", table);
  rec.row = row;
  std::snprintf(rec.field, sizeof rec.field, "%s", field);
  static_cast<Core *>(arg)->recs.push_back(rec);
}

int closed_error(lua_State *L) {
  Err e;
  fail(&e, TQ_ERR_SHUTDOWN, nullptr, "the handle is closed");
  return push_error(L, e, nullptr, -1, nullptr);
}

int opt_error(lua_State *L, const char *what) {
  Err e;
  fail(&e, TQ_ERR_INVALID, nullptr, "%s", what);
  return push_error(L, e, nullptr, -1, nullptr);
}

// Reads option k of the table at 1 as milliseconds from seconds.
bool opt_ms(lua_State *L, const char *k, uint32_t *out) {
  lua_getfield(L, 1, k);
  bool ok = true;
  if (!lua_isnil(L, -1)) {
    const double s = tqlua_isnumber(L, -1) ? static_cast<double>(lua_tonumber(L, -1)) : -1;
    ok = s > 0 && s < 4294967.0;
    if (ok) *out = static_cast<uint32_t>(std::lround(s * 1000.0));
    if (ok && *out == 0) *out = 1;
  }
  lua_pop(L, 1);
  return ok;
}

// tq._async_open{path=, timeout=, max_in_flight=, reconnect=, peer_user=,
// peer_uid=}: the core handle, or nil, err.
int l_open(lua_State *L) {
  if (!lua_istable(L, 1)) return opt_error(L, "tq.async takes a table of options");
  tq_async_options o;
  tq_async_options_init(&o);
  char path[120] = {0};
  char peer[256] = {0};
  lua_getfield(L, 1, "path");
  if (!lua_isnil(L, -1)) {
    size_t n = 0;
    const char *s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : nullptr;
    if (s == nullptr || std::memchr(s, 0, n) != nullptr || n >= sizeof path - 12)
      return opt_error(L, "path must be a string of at most 107 bytes without NUL");
    std::memcpy(path, s, n + 1);
    o.path = path;
  }
  lua_pop(L, 1);
  lua_getfield(L, 1, "peer_user");
  if (!lua_isnil(L, -1)) {
    size_t n = 0;
    const char *s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : nullptr;
    if (s == nullptr || std::memchr(s, 0, n) != nullptr || n >= sizeof peer)
      return opt_error(L, "peer_user must be a user name without NUL");
    std::memcpy(peer, s, n + 1);
    o.peer_user = peer;
  }
  lua_pop(L, 1);
  lua_getfield(L, 1, "peer_uid");
  if (!lua_isnil(L, -1)) {
    int64_t uid = -1;
    if (!tqlua_isnumber(L, -1) || tqlua_to_int64(L, -1, &uid) != 1 || uid < 0 ||
        uid >= static_cast<int64_t>(UINT32_MAX))
      return opt_error(L, "peer_uid must be a user id");
    o.peer_uid = static_cast<uint32_t>(uid);
  }
  lua_pop(L, 1);
  if (!opt_ms(L, "timeout", &o.timeout_ms))
    return opt_error(L, "timeout must be a positive number of seconds");
  lua_getfield(L, 1, "max_in_flight");
  if (!lua_isnil(L, -1)) {
    int64_t n = 0;
    if (!tqlua_isnumber(L, -1) || tqlua_to_int64(L, -1, &n) != 1 || n < 1 || n > 65536)
      return opt_error(L, "max_in_flight must be an integer of 1 to 65536");
    o.max_in_flight = static_cast<uint32_t>(n);
  }
  lua_pop(L, 1);
  // reconnect = true (0.1 s to 5 s), or {min = s, max = s}.
  lua_getfield(L, 1, "reconnect");
  if (lua_isboolean(L, -1) && lua_toboolean(L, -1)) {
    o.reconnect_min_ms = 100;
    o.reconnect_max_ms = 5000;
  } else if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "min");
    lua_getfield(L, -2, "max");
    const double mn = tqlua_isnumber(L, -2) ? static_cast<double>(lua_tonumber(L, -2)) : -1;
    const double mx = tqlua_isnumber(L, -1) ? static_cast<double>(lua_tonumber(L, -1)) : mn;
    lua_pop(L, 2);
    if (!(mn > 0 && mx >= mn && mx < 4294967.0))
      return opt_error(L, "reconnect must be true or {min = seconds, max = seconds}");
    o.reconnect_min_ms = static_cast<uint32_t>(std::lround(mn * 1000.0));
    o.reconnect_max_ms = static_cast<uint32_t>(std::lround(mx * 1000.0));
    if (o.reconnect_min_ms == 0) o.reconnect_min_ms = 1;
    if (o.reconnect_max_ms < o.reconnect_min_ms) o.reconnect_max_ms = o.reconnect_min_ms;
  } else if (!lua_isnil(L, -1) && !lua_isboolean(L, -1)) {
    return opt_error(L, "reconnect must be true or {min = seconds, max = seconds}");
  }
  lua_pop(L, 1);

  Box *box = static_cast<Box *>(lua_newuserdata(L, sizeof(Box)));
  box->c = nullptr;
  tqlua_setmetatable(L, kAsyncMeta);
  Core *c = new Core;
  box->c = c;
  c->reconnect = o.reconnect_min_ms != 0;
  o.state_cb = on_state;
  o.state_arg = c;
  tq_error err = TQ_ERR_NONE;
  c->a = tq_async_open(&o, &err);
  if (c->a == nullptr) {
    Err e;
    e.code = err == TQ_ERR_NONE ? TQ_ERR_ERROR : err;
    std::snprintf(e.detail, sizeof e.detail, "cannot open %s",
                  o.path != nullptr ? o.path : TQ_DEFAULT_SOCKET_PATH);
    return push_error(L, e, nullptr, -1, nullptr);
  }
  tq_async_on_notify(c->a, on_notify, c);
  return 1;
}

// Pushes the id of a queued request, or nil, err.
// (id is read after the call that queued the request has filled it.)
int queued(lua_State *L, tq_error r, const tq_async_id *id, const char *table, int64_t row,
           const char *field) {
  if (r != TQ_ERR_NONE) {
    Err e;
    e.code = r;
    return push_error(L, e, table, row, field);
  }
  tqlua_pushint(L, static_cast<int64_t>(*id));
  return 1;
}

int l_get(lua_State *L) {
  Core *c = check_core(L);
  if (c->a == nullptr) return closed_error(L);
  Where w{};
  Err e;
  if (!check_where(L, 2, &w, &e)) return where_error(L, e, w);
  tq_async_id id = 0;
  return queued(L, tq_async_get(c->a, w.table, w.row, w.field, on_reply, c, &id), &id, w.table,
                w.row, w.field);
}

int l_watch(lua_State *L) {
  Core *c = check_core(L);
  if (c->a == nullptr) return closed_error(L);
  Where w{};
  Err e;
  if (!check_where(L, 2, &w, &e)) return where_error(L, e, w);
  tq_async_id id = 0;
  return queued(L, tq_async_watch(c->a, w.table, w.row, w.field, on_reply, c, &id), &id, w.table,
                w.row, w.field);
}

// core:set(t, r, f, value): the id; false when the field's type is not
// known yet (ask core:info first); nil, err.
int l_set(lua_State *L) {
  Core *c = check_core(L);
  if (c->a == nullptr) return closed_error(L);
  Where w{};
  Err e;
  if (!check_where(L, 2, &w, &e)) return where_error(L, e, w);
  auto it = c->types.find(type_key(w.table, w.field));
  if (it == c->types.end()) {
    lua_pushboolean(L, 0);
    return 1;
  }
  Encoded v;
  if (!encode(L, 5, it->second, &v, &e)) return where_error(L, e, w);
  tq_async_value av;
  std::memset(&av, 0, sizeof av);
  av.type = v.type;
  av.len = v.len;
  std::memcpy(av.data, v.data, v.len);
  tq_async_id id = 0;
  return queued(L, tq_async_set(c->a, w.table, w.row, w.field, &av, on_reply, c, &id), &id, w.table,
                w.row, w.field);
}

int l_info(lua_State *L) {
  Core *c = check_core(L);
  if (c->a == nullptr) return closed_error(L);
  Where w{};
  Err e;
  if (!check_name(L, 2, "table", w.table, &e)) return where_error(L, e, w);
  w.known = 1;
  if (!check_row(L, 3, &w.row, &e)) return where_error(L, e, w);
  w.known = 2;
  tq_async_id id = 0;
  if (tqlua_isnumber(L, 4)) {
    int64_t number = 0;
    if (tqlua_to_int64(L, 4, &number) != 1 || number < 0 || number > 255) {
      fail(&e, TQ_ERR_INVALID, nullptr, "a field number is an integer of 0 to 255");
      return push_error(L, e, w.table, w.row, nullptr);
    }
    return queued(L,
                  tq_async_fieldinfo_byindex(c->a, w.table, w.row, static_cast<int>(number),
                                             on_reply, c, &id),
                  &id, w.table, w.row, nullptr);
  }
  if (!check_name(L, 4, "field", w.field, &e)) return where_error(L, e, w);
  return queued(L, tq_async_fieldinfo(c->a, w.table, w.row, w.field, on_reply, c, &id), &id,
                w.table, w.row, w.field);
}

int table_call(lua_State *L, int which) {
  Core *c = check_core(L);
  if (c->a == nullptr) return closed_error(L);
  char table[TQ_MAX_NAME_LEN + 1];
  Err e;
  if (!check_name(L, 2, "table", table, &e)) return push_error(L, e, nullptr, -1, nullptr);
  tq_async_id id = 0;
  tq_error r;
  if (which == 0)
    r = tq_async_lock(c->a, table, on_reply, c, &id);
  else if (which == 1)
    r = tq_async_unlock(c->a, table, on_reply, c, &id);
  else
    r = tq_async_subscribe(c->a, table, lua_toboolean(L, 3), on_reply, c, &id);
  return queued(L, r, &id, table, -1, nullptr);
}

int l_lock(lua_State *L) {
  return table_call(L, 0);
}
int l_unlock(lua_State *L) {
  return table_call(L, 1);
}
int l_subscribe(lua_State *L) {
  return table_call(L, 2);
}

tq_async_id check_id(lua_State *L) {
  return static_cast<tq_async_id>(luaL_checknumber(L, 2));
}

int id_call(lua_State *L, bool unwatch) {
  Core *c = check_core(L);
  if (c->a == nullptr) return closed_error(L);
  const tq_async_id id = check_id(L);
  const tq_error r = unwatch ? tq_async_unwatch(c->a, id) : tq_async_cancel(c->a, id);
  if (r != TQ_ERR_NONE) {
    Err e;
    e.code = r;
    return push_error(L, e, nullptr, -1, nullptr);
  }
  lua_pushboolean(L, 1);
  return 1;
}

int l_unwatch(lua_State *L) {
  return id_call(L, true);
}
int l_cancel(lua_State *L) {
  return id_call(L, false);
}

// Calls handler (at hidx) for every waiting record: (id, final, value,
// err) for a reply, (0, "state", name, reason) for a connection change,
// (0, "notify", table, row, field) for a notification. Each record is off
// the list before its call, so an error raised by handler loses only that
// record's call.
int run_recs(lua_State *L, Core *c, int hidx) {
  int ran = 0;
  while (!c->recs.empty()) {
    const Rec r = c->recs.front();
    c->recs.pop_front();
    lua_pushvalue(L, hidx);
    if (r.kind == kState) {
      static const char *const names[] = {"", "connected", "disconnected", "wrong_peer"};
      tqlua_pushint(L, 0);
      lua_pushliteral(L, "state");
      lua_pushstring(L, r.state >= 1 && r.state <= 3 ? names[r.state] : "unknown");
      tqlua_pushint(L, r.reason);
      lua_call(L, 4, 0);
      continue;
    }
    if (r.kind == kNotify) {
      tqlua_pushint(L, 0);
      lua_pushliteral(L, "notify");
      lua_pushstring(L, r.table);
      tqlua_pushint(L, r.row);
      lua_pushstring(L, r.field);
      lua_call(L, 5, 0);
      continue;
    }
    ran++;
    tqlua_pushint(L, static_cast<int64_t>(r.id));
    // A watch ends with "cancelled" (unwatch) or "shutdown" (the close, or
    // the loss without reconnect); with reconnect, a read cut by the loss
    // of the connection is a "shutdown" of a watch that goes on.
    const bool final = r.op != TQ_ASYNC_WATCH || r.status == TQ_ERR_CANCELLED ||
                       (r.status == TQ_ERR_SHUTDOWN && (c->a == nullptr || !c->reconnect));
    lua_pushboolean(L, final);
    const bool field_named = r.op != TQ_ASYNC_LOCK && r.op != TQ_ASYNC_UNLOCK &&
                             r.op != TQ_ASYNC_SUBSCRIBE && r.op != TQ_ASYNC_UNSUBSCRIBE;
    if (r.op == TQ_ASYNC_SET && r.status == TQ_ERR_TYPE)
      c->types.erase(type_key(r.table, r.field));  // asked again at the next set
    if (r.op == TQ_ASYNC_FIELDINFO && r.status == TQ_ERR_NONE && r.field[0] != '\0')
      c->types[type_key(r.table, r.field)] = r.value.type;
    Err e;
    if (r.status != TQ_ERR_NONE) {
      lua_pushnil(L);
      e.code = r.status;
      push_error(L, e, r.table, field_named ? static_cast<int64_t>(r.row) : -1,
                 field_named ? r.field : nullptr);
      lua_remove(L, -2);  // the nil of push_error
    } else if (r.op == TQ_ASYNC_GET || r.op == TQ_ASYNC_WATCH) {
      if (push_value(L, r.value.type, r.value.data, r.value.len, &e)) {
        lua_pushnil(L);
      } else {
        lua_pushnil(L);
        push_error(L, e, r.table, r.row, r.field);
        lua_remove(L, -2);
      }
    } else if (r.op == TQ_ASYNC_FIELDINFO) {
      push_info(L, r.value.type, r.length, r.field, reinterpret_cast<const char *>(r.value.data));
      lua_pushnil(L);
    } else {
      lua_pushboolean(L, 1);
      lua_pushnil(L);
    }
    lua_call(L, 4, 0);
  }
  return ran;
}

// core:process(handler): the library's turn (never blocks), then handler
// for every record. The number of replies, or nil, err once the handle is
// down for good.
int l_process(lua_State *L) {
  Core *c = check_core(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  int r = 0;
  if (c->a != nullptr) r = tq_async_process(c->a);
  const int ran = run_recs(L, c, 2);
  if (c->a == nullptr || r < 0) {
    Err e;
    fail(&e, TQ_ERR_SHUTDOWN, nullptr,
         c->a == nullptr ? "the handle is closed" : "the connection is down for good");
    return push_error(L, e, nullptr, -1, nullptr);
  }
  tqlua_pushint(L, ran);
  return 1;
}

int l_fd(lua_State *L) {
  Core *c = check_core(L);
  if (c->a == nullptr) return closed_error(L);
  tqlua_pushint(L, tq_async_fd(c->a));
  return 1;
}

// core:timeout(): seconds until timed work is due, or nil when none is.
int l_timeout(lua_State *L) {
  Core *c = check_core(L);
  const int ms = c->a != nullptr ? tq_async_timeout_ms(c->a) : -1;
  if (ms < 0)
    lua_pushnil(L);
  else
    lua_pushnumber(L, ms / 1000.0);
  return 1;
}

// core:close(): closes the library handle; its last callbacks (every
// pending request with "shutdown") wait for the next process.
int l_close(lua_State *L) {
  Core *c = check_core(L);
  if (c->a != nullptr) {
    tq_async *a = c->a;
    c->a = nullptr;
    tq_async_close(a);
  }
  lua_pushboolean(L, 1);
  return 1;
}

int l_closed(lua_State *L) {
  lua_pushboolean(L, check_core(L)->a == nullptr);
  return 1;
}

int l_gc(lua_State *L) {
  Box *b = static_cast<Box *>(luaL_checkudata(L, 1, kAsyncMeta));
  if (b->c == nullptr) return 0;
  if (b->c->a != nullptr) tq_async_close(b->c->a);
  delete b->c;
  b->c = nullptr;
  return 0;
}

}  // namespace

void open_async(lua_State *L) {
  static const luaL_Reg methods[] = {
      {"get", l_get},         {"set", l_set},         {"info", l_info},
      {"lock", l_lock},       {"unlock", l_unlock},   {"subscribe", l_subscribe},
      {"watch", l_watch},     {"unwatch", l_unwatch}, {"cancel", l_cancel},
      {"process", l_process}, {"fd", l_fd},           {"timeout", l_timeout},
      {"close", l_close},     {"closed", l_closed},   {nullptr, nullptr}};
  luaL_newmetatable(L, kAsyncMeta);
  lua_newtable(L);
  tqlua_setfuncs(L, methods);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, l_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_pushcfunction(L, l_open);
  lua_setfield(L, -2, "_async_open");
}

}  // namespace tqlua
