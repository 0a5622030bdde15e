// tqlua_client.cpp - the blocking client of the Lua module: tq.open and the
// methods of its handle (tq.h, tq_open.h, tq_batch.h).
//
// Threads: the library runs subscriber and error callbacks on threads of
// its own, which never enter the Lua state. They only queue the
// notification (table, row, field) in the handle's queue and wake its
// eventfd; c:dispatch() runs the Lua callbacks on the script's thread. The
// callbacks find their queue through a handle number in one table guarded
// by one mutex, never through a pointer, so a callback that starts after
// its handle was closed finds nothing and returns.

#include <sys/eventfd.h>
#include <time.h>
#include <tq_batch.h>
#include <tq_open.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tqlua_int.h"

namespace tqlua {

namespace {

// One notification, or the loss of the connection (lost set).
struct Ntf {
  char table[TQ_MAX_NAME_LEN + 1];
  uint32_t row;
  char field[TQ_MAX_NAME_LEN + 1];
  bool lost;
};

// Most notifications a handle keeps waiting for dispatch; more are dropped
// and counted.
constexpr size_t kQueueLimit = 65536;

struct Queue {
  std::deque<Ntf> items;
  int efd = -1;          // readable while items wait
  uint64_t dropped = 0;  // notifications dropped at the limit
};

// The queues of the open handles by number; everything in it under g_mu.
std::mutex g_mu;
std::unordered_map<uint64_t, Queue *> *g_queues = nullptr;
uint64_t g_next_id = 1;

void post(uint64_t id, const char *table, uint32_t row, const char *field, bool lost) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_queues == nullptr) return;
  auto it = g_queues->find(id);
  if (it == g_queues->end()) return;
  Queue *q = it->second;
  if (q->items.size() >= kQueueLimit && !lost) {
    q->dropped++;
    return;
  }
  Ntf n{};
  std::snprintf(n.table, sizeof n.table, "%s", table);
  n.row = row;
  std::snprintf(n.field, sizeof n.field, "%s", field);
  n.lost = lost;
  q->items.push_back(n);
  const uint64_t one = 1;
  ssize_t w = write(q->efd, &one, sizeof one);
  (void)w;  // a full counter is still readable
}

void on_notify(const char *table, uint32_t row, const char *field, void *arg) {
  post(reinterpret_cast<uintptr_t>(arg), table, row, field, false);
}

void on_lost(void *arg) {
  post(reinterpret_cast<uintptr_t>(arg), "", 0, "", true);
}

void *as_arg(uint64_t id) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(id));  // NOLINT(performance-no-int-to-ptr)
}

struct Info {
  int32_t type = 0;
  uint32_t length = 0;
  std::string enums;
};

struct Client {
  tq_handle *h = nullptr;  // NULL once closed
  uint64_t id = 0;
  Queue *queue = nullptr;
  int subs_ref = LUA_NOREF;                     // table name -> function
  int lost_ref = LUA_NOREF;                     // on_lost
  int cberr_ref = LUA_NOREF;                    // on_callback_error
  std::unordered_map<std::string, Info> cache;  // "table\0field" -> its information
};

struct Box {
  Client *c;
};

Client *check_client(lua_State *L) {
  Client *c = static_cast<Box *>(luaL_checkudata(L, 1, kClientMeta))->c;
  if (c == nullptr) luaL_error(L, "tq: a client used after its collection");
  return c;
}

// Closes c (the library handle, the queue, the Lua references); safe to
// repeat.
void close_client(lua_State *L, Client *c) {
  if (c->h == nullptr) return;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_queues->erase(c->id);
  }
  tq_destroy(c->h);  // never waits for a callback
  c->h = nullptr;
  close(c->queue->efd);
  delete c->queue;
  c->queue = nullptr;
  luaL_unref(L, LUA_REGISTRYINDEX, c->subs_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, c->lost_ref);
  luaL_unref(L, LUA_REGISTRYINDEX, c->cberr_ref);
  c->subs_ref = c->lost_ref = c->cberr_ref = LUA_NOREF;
}

int closed_error(lua_State *L) {
  Err e;
  fail(&e, TQ_ERR_SHUTDOWN, nullptr, "the handle is closed");
  return push_error(L, e, nullptr, -1, nullptr);
}

std::string cache_key(const Where &w) {
  std::string k(w.table);
  k.push_back('\0');
  k.append(w.field);
  return k;
}

tq_error fetch_info(Client *c, const Where &w, Info *out) {
  char enums[TQ_MAX_VALUE_LEN + 1] = {0};
  const tq_error r = tq_get_fieldinfo(c->h, w.table, w.row, w.field, &out->type, &out->length,
                                      enums, sizeof enums);
  if (r == TQ_ERR_NONE) out->enums.assign(enums, strnlen(enums, sizeof enums));
  return r;
}

// The field's information, from the cache or asked for (and kept).
tq_error info_of(Client *c, const Where &w, const Info **out, bool refresh) {
  const std::string key = cache_key(w);
  auto it = c->cache.find(key);
  if (it != c->cache.end() && !refresh) {
    *out = &it->second;
    return TQ_ERR_NONE;
  }
  Info i;
  const tq_error r = fetch_info(c, w, &i);
  if (r != TQ_ERR_NONE) {
    if (it != c->cache.end()) c->cache.erase(it);
    return r;
  }
  *out = &(c->cache[key] = std::move(i));
  return TQ_ERR_NONE;
}

size_t fixed_size(int32_t type) {
  switch (type) {
    case TQ_TYPE_BOOL:
      return 1;
    case TQ_TYPE_INT:
    case TQ_TYPE_FLOAT:
    case TQ_TYPE_IPV4:
      return 4;
    case TQ_TYPE_INT64:
      return 8;
    case TQ_TYPE_MAC:
      return 6;
    case TQ_TYPE_IPV6:
      return 16;
    default:
      return 0;
  }
}

tq_error typed_get(tq_handle *h, const Where &w, int32_t type, uint8_t *buf, uint32_t size) {
  const char *t = w.table, *f = w.field;
  switch (type) {
    case TQ_TYPE_BOOL:
      return tq_get_bool(h, t, w.row, f, buf);
    case TQ_TYPE_INT:
      return tq_get_int(h, t, w.row, f, reinterpret_cast<int32_t *>(buf));
    case TQ_TYPE_INT64:
      return tq_get_int64(h, t, w.row, f, reinterpret_cast<int64_t *>(buf));
    case TQ_TYPE_FLOAT:
      return tq_get_float(h, t, w.row, f, reinterpret_cast<float *>(buf));
    case TQ_TYPE_ASCII:
      return tq_get_ascii(h, t, w.row, f, reinterpret_cast<char *>(buf), size);
    case TQ_TYPE_STRING:
      return tq_get_string(h, t, w.row, f, reinterpret_cast<char *>(buf), size);
    case TQ_TYPE_ENUM:
      return tq_get_enum(h, t, w.row, f, reinterpret_cast<char *>(buf), size);
    case TQ_TYPE_MAC:
      return tq_get_mac(h, t, w.row, f, buf);
    case TQ_TYPE_IPV4:
      return tq_get_ipv4(h, t, w.row, f, buf);
    case TQ_TYPE_IPV6:
      return tq_get_ipv6(h, t, w.row, f, buf);
    default:
      return TQ_ERR_TYPE;
  }
}

tq_error typed_set(tq_handle *h, const Where &w, const Encoded &v) {
  const char *t = w.table, *f = w.field;
  switch (v.type) {
    case TQ_TYPE_BOOL:
      return tq_set_bool(h, t, w.row, f, v.data[0]);
    case TQ_TYPE_INT: {
      uint32_t u;
      std::memcpy(&u, v.data, 4);
      return tq_set_uint(h, t, w.row, f, u);
    }
    case TQ_TYPE_INT64: {
      int64_t x;
      std::memcpy(&x, v.data, 8);
      return tq_set_int64(h, t, w.row, f, x);
    }
    case TQ_TYPE_FLOAT: {
      float x;
      std::memcpy(&x, v.data, 4);
      return tq_set_float(h, t, w.row, f, x);
    }
    case TQ_TYPE_ASCII:
      return tq_set_ascii(h, t, w.row, f, reinterpret_cast<const char *>(v.data));
    case TQ_TYPE_STRING:
      return tq_set_string(h, t, w.row, f, reinterpret_cast<const char *>(v.data));
    case TQ_TYPE_ENUM:
      return tq_set_enum(h, t, w.row, f, reinterpret_cast<const char *>(v.data));
    case TQ_TYPE_MAC:
      return tq_set_mac(h, t, w.row, f, v.data);
    case TQ_TYPE_IPV4:
      return tq_set_ipv4(h, t, w.row, f, v.data);
    case TQ_TYPE_IPV6:
      return tq_set_ipv6(h, t, w.row, f, v.data);
    default:
      return TQ_ERR_TYPE;
  }
}

// tq.open{path=, peer_user=, peer_uid=, timeout=, on_lost=, on_callback_error=} or
// tq.open(path): the handle, or nil, err.
int l_open(lua_State *L) {
  Err e;
  tq_open_options o;
  tq_open_options_init(&o);
  char path[120] = {0};
  char peer[256] = {0};
  int opts = 0;
  if (lua_type(L, 1) == LUA_TSTRING) {
    lua_newtable(L);
    lua_pushvalue(L, 1);
    lua_setfield(L, -2, "path");
    lua_replace(L, 1);
  } else if (lua_isnoneornil(L, 1)) {
    lua_newtable(L);
    lua_replace(L, 1);
  } else if (!lua_istable(L, 1)) {
    fail(&e, TQ_ERR_INVALID, nullptr, "tq.open takes a table of options or a path, not %s",
         luaL_typename(L, 1));
    return push_error(L, e, nullptr, -1, nullptr);
  }
  opts = 1;
  lua_getfield(L, opts, "path");
  if (!lua_isnil(L, -1)) {
    size_t n = 0;
    const char *s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : nullptr;
    if (s == nullptr || std::memchr(s, 0, n) != nullptr || n >= sizeof path - 12) {
      fail(&e, TQ_ERR_INVALID, nullptr, "path must be a string of at most 107 bytes without NUL");
      return push_error(L, e, nullptr, -1, nullptr);
    }
    std::memcpy(path, s, n + 1);
    o.path = path;
  }
  lua_pop(L, 1);
  lua_getfield(L, opts, "peer_user");
  if (!lua_isnil(L, -1)) {
    size_t n = 0;
    const char *s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : nullptr;
    if (s == nullptr || std::memchr(s, 0, n) != nullptr || n >= sizeof peer) {
      fail(&e, TQ_ERR_INVALID, nullptr, "peer_user must be a user name without NUL");
      return push_error(L, e, nullptr, -1, nullptr);
    }
    std::memcpy(peer, s, n + 1);
    o.peer_user = peer;
  }
  lua_pop(L, 1);
  lua_getfield(L, opts, "peer_uid");
  if (!lua_isnil(L, -1)) {
    int64_t uid = -1;
    if (!tqlua_isnumber(L, -1) || tqlua_to_int64(L, -1, &uid) != 1 || uid < 0 ||
        uid >= static_cast<int64_t>(UINT32_MAX)) {
      fail(&e, TQ_ERR_INVALID, nullptr, "peer_uid must be a user id");
      return push_error(L, e, nullptr, -1, nullptr);
    }
    o.peer_uid = static_cast<uint32_t>(uid);
  }
  lua_pop(L, 1);
  lua_getfield(L, opts, "timeout");
  if (!lua_isnil(L, -1)) {
    // Seconds, up to the whole millisecond above; NaN fails the test too.
    const double s = tqlua_isnumber(L, -1) ? static_cast<double>(lua_tonumber(L, -1)) : -1;
    if (!(s > 0 && s * 1000.0 <= TQ_OPEN_MAX_REQUEST_TIMEOUT_MS)) {
      fail(&e, TQ_ERR_INVALID, nullptr, "timeout must be a number of seconds over 0, at most %u",
           TQ_OPEN_MAX_REQUEST_TIMEOUT_MS / 1000u);
      return push_error(L, e, nullptr, -1, nullptr);
    }
    o.request_timeout_ms = static_cast<uint32_t>(std::ceil(s * 1000.0));
  }
  lua_pop(L, 1);
  for (const char *k : {"on_lost", "on_callback_error"}) {
    lua_getfield(L, opts, k);
    const bool bad = !lua_isnil(L, -1) && !lua_isfunction(L, -1);
    lua_pop(L, 1);
    if (bad) {
      fail(&e, TQ_ERR_INVALID, nullptr, "%s must be a function", k);
      return push_error(L, e, nullptr, -1, nullptr);
    }
  }

  tq_open_status st;
  std::memset(&st, 0, sizeof st);
  st.peer_uid = TQ_OPEN_ANY_PEER;
  tq_handle *h = tq_open(&o, &st);
  if (h == nullptr) {
    e.code = st.error == TQ_ERR_NONE ? TQ_ERR_ERROR : st.error;
    e.sys_errno = st.sys_errno;
    if (st.outcome == TQ_OPEN_WRONG_PEER) {
      e.kind = "wrong_peer";
      e.peer_uid = st.peer_uid;
      std::snprintf(e.detail, sizeof e.detail, "the daemon runs as uid %u", st.peer_uid);
    } else {
      std::snprintf(e.detail, sizeof e.detail, "cannot open %s",
                    o.path != nullptr ? o.path : TQ_DEFAULT_SOCKET_PATH);
    }
    return push_error(L, e, nullptr, -1, nullptr);
  }
  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    tq_destroy(h);
    fail(&e, TQ_ERR_ERROR, nullptr, "no eventfd");
    e.sys_errno = errno;
    return push_error(L, e, nullptr, -1, nullptr);
  }
  Box *box = static_cast<Box *>(lua_newuserdata(L, sizeof(Box)));
  box->c = nullptr;
  tqlua_setmetatable(L, kClientMeta);
  Client *c = new Client;
  box->c = c;
  c->h = h;
  c->queue = new Queue;
  c->queue->efd = efd;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_queues == nullptr) g_queues = new std::unordered_map<uint64_t, Queue *>;
    c->id = g_next_id++;
    (*g_queues)[c->id] = c->queue;
  }
  lua_newtable(L);
  c->subs_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_getfield(L, opts, "on_lost");
  c->lost_ref = luaL_ref(L, LUA_REGISTRYINDEX);  // LUA_REFNIL for nil
  lua_getfield(L, opts, "on_callback_error");
  c->cberr_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  tq_subscribe_cb(h, on_notify, as_arg(c->id));
  tq_error_cb(h, on_lost, as_arg(c->id));
  return 1;
}

// c:get(table, row, field): the value, or nil, err.
int l_get(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  Where w{};
  Err e;
  if (!check_where(L, 2, &w, &e)) return where_error(L, e, w);
  const Info *info = nullptr;
  uint8_t buf[TQ_MAX_VALUE_LEN + 1];
  std::memset(buf, 0, sizeof buf);
  tq_error r = info_of(c, w, &info, false);
  if (r == TQ_ERR_NONE) r = typed_get(c->h, w, info->type, buf, sizeof buf);
  if (r != TQ_ERR_NONE) {
    e.code = r;
    return where_error(L, e, w);
  }
  const size_t n = fixed_size(info->type);
  if (!push_value(L, info->type, buf, n != 0 ? n : TQ_MAX_VALUE_LEN, &e))
    return where_error(L, e, w);
  return 1;
}

// c:set(table, row, field, value): true, or nil, err.
int l_set(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  Where w{};
  Err e;
  if (!check_where(L, 2, &w, &e)) return where_error(L, e, w);
  if (lua_isnone(L, 5)) {
    fail(&e, TQ_ERR_INVALID, nullptr, "no value given");
    return where_error(L, e, w);
  }
  const Info *info = nullptr;
  tq_error r = info_of(c, w, &info, false);
  if (r == TQ_ERR_NONE) {
    Encoded v;
    if (!encode(L, 5, info->type, &v, &e)) return where_error(L, e, w);
    r = typed_set(c->h, w, v);
  }
  if (r != TQ_ERR_NONE) {
    e.code = r;
    return where_error(L, e, w);
  }
  lua_pushboolean(L, 1);
  return 1;
}

// c:info(table, row, field) or c:info(table, row, number): the field's
// information table, or nil, err.
int l_info(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  Where w{};
  Err e;
  if (!check_name(L, 2, "table", w.table, &e)) return where_error(L, e, w);
  w.known = 1;
  if (!check_row(L, 3, &w.row, &e)) return where_error(L, e, w);
  w.known = 2;
  if (tqlua_isnumber(L, 4)) {
    int64_t number = 0;
    if (tqlua_to_int64(L, 4, &number) != 1 || number < 0 || number > 255) {
      fail(&e, TQ_ERR_INVALID, nullptr, "a field number is an integer of 0 to 255");
      return push_error(L, e, w.table, w.row, nullptr);
    }
    Info i;
    char enums[TQ_MAX_VALUE_LEN + 1] = {0};
    char name[TQ_MAX_NAME_LEN + 1] = {0};
    const tq_error r =
        tq_get_fieldinfo_byindex(c->h, w.table, w.row, static_cast<int>(number), &i.type, &i.length,
                                 name, sizeof name, enums, sizeof enums);
    if (r != TQ_ERR_NONE) {
      e.code = r;
      return push_error(L, e, w.table, w.row, nullptr);
    }
    push_info(L, i.type, i.length, name, enums);
    return 1;
  }
  if (!check_name(L, 4, "field", w.field, &e)) return where_error(L, e, w);
  w.known = 3;
  const Info *info = nullptr;
  const tq_error r = info_of(c, w, &info, true);
  if (r != TQ_ERR_NONE) {
    e.code = r;
    return where_error(L, e, w);
  }
  push_info(L, info->type, info->length, w.field, info->enums.c_str());
  return 1;
}

// Reads item i (a table {table, row, field[, value]}) of the list at idx.
bool list_item(lua_State *L, int idx, int i, Where *w, Err *e) {
  lua_rawgeti(L, idx, i);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return fail(e, TQ_ERR_INVALID, nullptr, "item %d is not a table {table, row, field}", i);
  }
  const int item = lua_gettop(L);
  for (int k = 1; k <= 3; k++) lua_rawgeti(L, item, k);
  const bool ok = check_where(L, item + 1, w, e);
  lua_pop(L, 4);
  return ok;
}

int many_error(lua_State *L, Err e, const Where &w, int index) {
  where_error(L, e, w);
  tqlua_pushint(L, index);
  lua_setfield(L, -2, "index");
  return 2;
}

// Fills the cache for every item of ws it lacks, with one batch; fails[i]
// is the failure of item i's question (TQ_ERR_NONE: its field is known).
void fill_infos(Client *c, const std::vector<Where> &ws, std::vector<tq_error> *fails) {
  struct Ask {
    int32_t type;
    uint32_t length;
    char enums[TQ_MAX_VALUE_LEN + 1];
  };
  fails->assign(ws.size(), TQ_ERR_NONE);
  std::vector<std::string> keys;  // asked for, in order
  std::vector<size_t> first;      // the first item of each key
  std::unordered_map<std::string, size_t> asked;
  for (size_t i = 0; i < ws.size(); i++) {
    std::string k = cache_key(ws[i]);
    if (c->cache.count(k) != 0 || asked.count(k) != 0) continue;
    asked[k] = keys.size();
    keys.push_back(std::move(k));
    first.push_back(i);
  }
  if (keys.empty()) return;
  std::vector<Ask> asks(keys.size());
  std::vector<tq_batch_op> ops(keys.size());
  for (size_t j = 0; j < keys.size(); j++) {
    tq_batch_op &op = ops[j];
    std::memset(&op, 0, sizeof op);
    const Where &w = ws[first[j]];
    op.kind = TQ_BATCH_FIELDINFO;
    op.table = w.table;
    op.row = w.row;
    op.field = w.field;
    op.type_out = &asks[j].type;
    op.len_out = &asks[j].length;
    op.out = asks[j].enums;
    op.size = sizeof asks[j].enums;
  }
  tq_batch_exec(c->h, ops.data(), static_cast<uint32_t>(ops.size()));
  for (size_t j = 0; j < ops.size(); j++) {
    if (ops[j].result != TQ_ERR_NONE) continue;
    Info &i = c->cache[keys[j]];
    i.type = asks[j].type;
    i.length = asks[j].length;
    i.enums.assign(asks[j].enums, strnlen(asks[j].enums, sizeof asks[j].enums));
  }
  for (size_t i = 0; i < ws.size(); i++) {
    auto it = asked.find(cache_key(ws[i]));
    if (it != asked.end()) (*fails)[i] = ops[it->second].result;
  }
}

// c:get_many{{t, r, f}, ...}: the list of values, or nil, err of the first
// failure in list order (err.index says which).
int l_get_many(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  Err e;
  if (!lua_istable(L, 2)) {
    fail(&e, TQ_ERR_INVALID, nullptr, "get_many takes a list of {table, row, field}");
    return push_error(L, e, nullptr, -1, nullptr);
  }
  const int n = static_cast<int>(tqlua_rawlen(L, 2));
  std::vector<Where> ws(static_cast<size_t>(n));
  for (int i = 1; i <= n; i++)
    if (!list_item(L, 2, i, &ws[i - 1], &e)) return many_error(L, e, ws[i - 1], i);
  std::vector<tq_error> fails;
  fill_infos(c, ws, &fails);
  std::vector<tq_batch_op> ops;
  std::vector<size_t> index;  // the item of each op
  std::vector<std::vector<uint8_t>> bufs(ws.size(), std::vector<uint8_t>(TQ_MAX_VALUE_LEN + 1));
  std::vector<int32_t> types(ws.size());
  for (size_t i = 0; i < ws.size(); i++) {
    if (fails[i] != TQ_ERR_NONE) continue;
    tq_batch_op op;
    std::memset(&op, 0, sizeof op);
    types[i] = c->cache[cache_key(ws[i])].type;
    op.kind = TQ_BATCH_GET;
    op.table = ws[i].table;
    op.row = ws[i].row;
    op.field = ws[i].field;
    op.type = types[i];
    op.out = bufs[i].data();
    op.size = TQ_MAX_VALUE_LEN + 1;
    ops.push_back(op);
    index.push_back(i);
  }
  if (!ops.empty()) tq_batch_exec(c->h, ops.data(), static_cast<uint32_t>(ops.size()));
  for (size_t j = 0; j < ops.size(); j++) {
    fails[index[j]] = ops[j].result;
    if (ops[j].result == TQ_ERR_TYPE) c->cache.erase(cache_key(ws[index[j]]));
  }
  for (size_t i = 0; i < ws.size(); i++) {
    if (fails[i] != TQ_ERR_NONE) {
      e.code = fails[i];
      return many_error(L, e, ws[i], static_cast<int>(i) + 1);
    }
  }
  lua_createtable(L, n, 0);
  for (size_t i = 0; i < ws.size(); i++) {
    const size_t fs = fixed_size(types[i]);
    if (!push_value(L, types[i], bufs[i].data(),
                    fs != 0 ? static_cast<uint32_t>(fs) : TQ_MAX_VALUE_LEN, &e))
      return many_error(L, e, ws[i], static_cast<int>(i) + 1);
    lua_rawseti(L, -2, static_cast<int>(i) + 1);
  }
  return 1;
}

// c:set_many{{t, r, f, value}, ...}: true, or nil, err. Every value is
// converted before any set is sent (a field the daemon does not know, or a
// value refused, fails the call before); the daemon's first failure of a
// set (in list order) is returned after all were tried.
int l_set_many(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  Err e;
  if (!lua_istable(L, 2)) {
    fail(&e, TQ_ERR_INVALID, nullptr, "set_many takes a list of {table, row, field, value}");
    return push_error(L, e, nullptr, -1, nullptr);
  }
  const int n = static_cast<int>(tqlua_rawlen(L, 2));
  std::vector<Where> ws(static_cast<size_t>(n));
  for (int i = 1; i <= n; i++)
    if (!list_item(L, 2, i, &ws[i - 1], &e)) return many_error(L, e, ws[i - 1], i);
  // A field that cannot be asked about fails the call before any set.
  std::vector<tq_error> fails;
  fill_infos(c, ws, &fails);
  for (size_t i = 0; i < ws.size(); i++) {
    if (fails[i] != TQ_ERR_NONE) {
      e.code = fails[i];
      return many_error(L, e, ws[i], static_cast<int>(i) + 1);
    }
  }
  std::vector<Encoded> vals(ws.size());
  std::vector<tq_batch_op> ops(ws.size());
  for (int i = 1; i <= n; i++) {
    const size_t k = static_cast<size_t>(i - 1);
    lua_rawgeti(L, 2, i);
    lua_rawgeti(L, -1, 4);
    const bool ok = encode(L, -1, c->cache[cache_key(ws[k])].type, &vals[k], &e);
    lua_pop(L, 2);
    if (!ok) return many_error(L, e, ws[k], i);
    tq_batch_op &op = ops[k];
    std::memset(&op, 0, sizeof op);
    op.kind = TQ_BATCH_SET;
    op.table = ws[k].table;
    op.row = ws[k].row;
    op.field = ws[k].field;
    op.type = vals[k].type;
    op.value = vals[k].data;
  }
  if (!ops.empty()) tq_batch_exec(c->h, ops.data(), static_cast<uint32_t>(ops.size()));
  for (size_t i = 0; i < ops.size(); i++) {
    if (ops[i].result != TQ_ERR_NONE) {
      if (ops[i].result == TQ_ERR_TYPE) c->cache.erase(cache_key(ws[i]));
      e.code = ops[i].result;
      return many_error(L, e, ws[i], static_cast<int>(i) + 1);
    }
  }
  lua_pushboolean(L, 1);
  return 1;
}

int lock_call(lua_State *L, bool lock) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  char table[TQ_MAX_NAME_LEN + 1];
  Err e;
  if (!check_name(L, 2, "table", table, &e)) return push_error(L, e, nullptr, -1, nullptr);
  const tq_error r = lock ? tq_lock_table(c->h, table) : tq_unlock_table(c->h, table);
  if (r != TQ_ERR_NONE) {
    e.code = r;
    return push_error(L, e, table, -1, nullptr);
  }
  lua_pushboolean(L, 1);
  return 1;
}

// c:lock(table[, fn, ...]): with fn, takes the table lock, calls fn(...)
// and gives the lock back when fn returns or raises; returns what fn
// returned (true when nothing), re-raises what fn raised. Without fn, only
// takes the lock. nil, err when the lock or the unlock fails.
int l_lock(lua_State *L) {
  if (lua_isnoneornil(L, 3)) return lock_call(L, true);
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  char table[TQ_MAX_NAME_LEN + 1];
  Err e;
  if (!check_name(L, 2, "table", table, &e)) return push_error(L, e, nullptr, -1, nullptr);
  if (!lua_isfunction(L, 3)) {
    fail(&e, TQ_ERR_INVALID, nullptr, "lock takes a function");
    return push_error(L, e, table, -1, nullptr);
  }
  tq_error r = tq_lock_table(c->h, table);
  if (r != TQ_ERR_NONE) {
    e.code = r;
    return push_error(L, e, table, -1, nullptr);
  }
  const int base = lua_gettop(L);
  lua_pushvalue(L, 3);
  for (int i = 4; i <= base; i++) lua_pushvalue(L, i);
  const int status = lua_pcall(L, base - 3, LUA_MULTRET, 0);
  const int results = lua_gettop(L) - base;
  // fn may have closed the handle: then the lock went with the connection.
  r = c->h != nullptr ? tq_unlock_table(c->h, table) : TQ_ERR_NONE;
  if (status != LUA_OK) return lua_error(L);  // what fn raised
  if (r != TQ_ERR_NONE) {
    e.code = r;
    fail(&e, r, nullptr, "the unlock failed");
    return push_error(L, e, table, -1, nullptr);
  }
  if (results == 0) {
    lua_pushboolean(L, 1);
    return 1;
  }
  return results;
}

// c:unlock(table): true, or nil, err.
int l_unlock(lua_State *L) {
  return lock_call(L, false);
}

// c:subscribe(table, fn): fn(table, row, field) runs from c:dispatch() for
// every change of the table; true, or nil, err.
int l_subscribe(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  char table[TQ_MAX_NAME_LEN + 1];
  Err e;
  if (!check_name(L, 2, "table", table, &e)) return push_error(L, e, nullptr, -1, nullptr);
  if (!lua_isfunction(L, 3)) {
    fail(&e, TQ_ERR_INVALID, nullptr, "subscribe takes a function");
    return push_error(L, e, table, -1, nullptr);
  }
  const tq_error r = tq_subscribe(c->h, table, 1);
  if (r != TQ_ERR_NONE) {
    e.code = r;
    return push_error(L, e, table, -1, nullptr);
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, c->subs_ref);
  lua_pushvalue(L, 3);
  lua_setfield(L, -2, table);
  lua_pushboolean(L, 1);
  return 1;
}

// c:unsubscribe(table): true, or nil, err.
int l_unsubscribe(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  char table[TQ_MAX_NAME_LEN + 1];
  Err e;
  if (!check_name(L, 2, "table", table, &e)) return push_error(L, e, nullptr, -1, nullptr);
  lua_rawgeti(L, LUA_REGISTRYINDEX, c->subs_ref);
  lua_pushnil(L);
  lua_setfield(L, -2, table);
  const tq_error r = tq_subscribe(c->h, table, 0);
  if (r != TQ_ERR_NONE) {
    e.code = r;
    return push_error(L, e, table, -1, nullptr);
  }
  lua_pushboolean(L, 1);
  return 1;
}

// Runs the function at the top with nargs arguments below it, protected; a
// failure goes to on_callback_error, else to standard error.
void run_callback(lua_State *L, Client *c, int nargs, const char *what) {
  if (lua_pcall(L, nargs, 0, 0) == LUA_OK) return;
  if (c->h != nullptr && c->cberr_ref != LUA_REFNIL && c->cberr_ref != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, c->cberr_ref);
    lua_insert(L, -2);
    lua_pushstring(L, what);
    if (lua_pcall(L, 2, 0, 0) == LUA_OK) return;
  }
  const char *msg = lua_tostring(L, -1);
  std::fprintf(stderr, "tq: the %s callback failed: %s\n", what,
               msg != nullptr ? msg : "(no text)");
  lua_pop(L, 1);
}

// c:dispatch([seconds]): waits up to seconds (default 0; a negative or
// math.huge: until something comes) for notifications, then runs the
// callbacks of every queued one on this thread. The number run, or nil,
// err. A signal ends the wait early.
int l_dispatch(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  int ms = 0;
  if (!check_seconds(L, 2, 0, &ms)) {
    Err e;
    fail(&e, TQ_ERR_INVALID, nullptr, "dispatch takes a number of seconds");
    return push_error(L, e, nullptr, -1, nullptr);
  }
  if (ms != 0) wait_readable(c->queue->efd, ms);
  std::deque<Ntf> items;
  {
    std::lock_guard<std::mutex> g(g_mu);
    items.swap(c->queue->items);
    uint64_t count;
    ssize_t r = read(c->queue->efd, &count, sizeof count);
    (void)r;  // EAGAIN: nothing was posted
  }
  int ran = 0;
  for (const Ntf &n : items) {
    if (c->h == nullptr) break;  // a callback closed the handle
    if (n.lost) {
      if (c->lost_ref == LUA_REFNIL) continue;
      lua_rawgeti(L, LUA_REGISTRYINDEX, c->lost_ref);
      run_callback(L, c, 0, "on_lost");
      ran++;
      continue;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, c->subs_ref);
    lua_getfield(L, -1, n.table);
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushstring(L, n.table);
    tqlua_pushint(L, n.row);
    lua_pushstring(L, n.field);
    run_callback(L, c, 3, "subscriber");
    ran++;
  }
  tqlua_pushint(L, ran);
  return 1;
}

// c:fd(): a descriptor that is readable while notifications wait for
// dispatch (for a script's own poll loop).
int l_fd(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  tqlua_pushint(L, c->queue->efd);
  return 1;
}

// c:dropped(): notifications dropped because the queue was full.
int l_dropped(lua_State *L) {
  Client *c = check_client(L);
  uint64_t d = 0;
  if (c->queue != nullptr) {
    std::lock_guard<std::mutex> g(g_mu);
    d = c->queue->dropped;
  }
  tqlua_pushint(L, static_cast<int64_t>(d));
  return 1;
}

// c:_c_get_loop(table, row, field, n): the seconds n tq_get_int calls on
// this handle take (the C side of a benchmark pair).
int l_c_get_loop(lua_State *L) {
  Client *c = check_client(L);
  if (c->h == nullptr) return closed_error(L);
  const char *t = luaL_checkstring(L, 2);
  const uint32_t row = static_cast<uint32_t>(luaL_checknumber(L, 3));
  const char *f = luaL_checkstring(L, 4);
  const long n = static_cast<long>(luaL_checknumber(L, 5));
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int32_t v = 0;
  for (long i = 0; i < n; i++)
    if (tq_get_int(c->h, t, row, f, &v) != TQ_ERR_NONE) return luaL_error(L, "a get failed");
  clock_gettime(CLOCK_MONOTONIC, &t1);
  lua_pushnumber(L, static_cast<double>(t1.tv_sec - t0.tv_sec) +
                        static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9);
  return 1;
}

int l_close(lua_State *L) {
  Client *c = check_client(L);
  close_client(L, c);
  lua_pushboolean(L, 1);
  return 1;
}

int l_closed(lua_State *L) {
  lua_pushboolean(L, check_client(L)->h == nullptr);
  return 1;
}

int l_gc(lua_State *L) {
  Box *b = static_cast<Box *>(luaL_checkudata(L, 1, kClientMeta));
  if (b->c == nullptr) return 0;
  close_client(L, b->c);
  delete b->c;
  b->c = nullptr;
  return 0;
}

int l_tostring(lua_State *L) {
  Client *c = check_client(L);
  lua_pushfstring(L, "tq.client (%s)", c->h != nullptr ? "open" : "closed");
  return 1;
}

}  // namespace

void open_client(lua_State *L) {
  static const luaL_Reg methods[] = {{"get", l_get},
                                     {"set", l_set},
                                     {"info", l_info},
                                     {"get_many", l_get_many},
                                     {"set_many", l_set_many},
                                     {"lock", l_lock},
                                     {"unlock", l_unlock},
                                     {"subscribe", l_subscribe},
                                     {"unsubscribe", l_unsubscribe},
                                     {"dispatch", l_dispatch},
                                     {"fd", l_fd},
                                     {"dropped", l_dropped},
                                     {"close", l_close},
                                     {"closed", l_closed},
                                     {"_c_get_loop", l_c_get_loop},
                                     {nullptr, nullptr}};
  luaL_newmetatable(L, kClientMeta);
  lua_newtable(L);
  tqlua_setfuncs(L, methods);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, l_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, l_close);
  lua_setfield(L, -2, "__close");
  lua_pushcfunction(L, l_tostring);
  lua_setfield(L, -2, "__tostring");
  lua_pop(L, 1);
  lua_pushcfunction(L, l_open);
  lua_setfield(L, -2, "open");
}

}  // namespace tqlua
