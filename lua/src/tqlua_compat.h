// tqlua_compat.h - the few Lua C API calls that differ between Lua 5.1 (and
// LuaJIT) and Lua 5.3/5.4, under names of the module's own, so that the
// other files of the module are written once for every version.
//
// Integers: Lua 5.3 and 5.4 have a 64-bit integer subtype; Lua 5.1 and
// LuaJIT have only doubles, which hold every integer of at most 53 bits.
// tqlua_to_int64 and tqlua_push_int64 keep that difference here.
#ifndef TQLUA_COMPAT_H
#define TQLUA_COMPAT_H

#include <lua.hpp>

#include <cmath>
#include <cstdint>

#if LUA_VERSION_NUM < 502
#define TQLUA_HAS_INTEGERS 0
#else
#define TQLUA_HAS_INTEGERS 1
#endif

#ifndef LUA_OK
#define LUA_OK 0
#endif

// luaL_setfuncs of 5.2+: sets the functions of l (no upvalues) into the
// table at the top of the stack.
inline void tqlua_setfuncs(lua_State *L, const luaL_Reg *l) {
  for (; l->name != nullptr; l++) {
    lua_pushcfunction(L, l->func);
    lua_setfield(L, -2, l->name);
  }
}

inline size_t tqlua_rawlen(lua_State *L, int idx) {
#if LUA_VERSION_NUM < 502
  return lua_objlen(L, idx);
#else
  return lua_rawlen(L, idx);
#endif
}

// luaL_testudata of 5.2+: the userdata at idx when its metatable is the one
// registered as name, else NULL. Never raises.
inline void *tqlua_testudata(lua_State *L, int idx, const char *name) {
  void *p = lua_touserdata(L, idx);
  if (p == nullptr || !lua_getmetatable(L, idx)) return nullptr;
  luaL_getmetatable(L, name);
  const bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same ? p : nullptr;
}

inline void tqlua_setmetatable(lua_State *L, const char *name) {
  luaL_getmetatable(L, name);
  lua_setmetatable(L, -2);
}

// Whether the value at idx is a Lua number (not a string that converts).
inline bool tqlua_isnumber(lua_State *L, int idx) {
  return lua_type(L, idx) == LUA_TNUMBER;
}

// Reads the number at idx as an exact integer of 64 bits. Returns 1 when it
// is one, 0 when it is a number with a fraction (or NaN or infinite), -1
// when it is an integer out of the 64-bit range. idx must be a number.
inline int tqlua_to_int64(lua_State *L, int idx, int64_t *out) {
#if TQLUA_HAS_INTEGERS
  if (lua_isinteger(L, idx)) {
    *out = static_cast<int64_t>(lua_tointeger(L, idx));
    return 1;
  }
#endif
  const double d = static_cast<double>(lua_tonumber(L, idx));
  if (!std::isfinite(d) || std::floor(d) != d) return 0;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return -1;
  *out = static_cast<int64_t>(d);
  return 1;
}

// Pushes v as a Lua integer (5.3+) or a number. Returns false, pushing
// nothing, when this Lua has no exact value for it (a double cannot hold
// it: some integers past 2^53).
inline bool tqlua_push_int64(lua_State *L, int64_t v) {
#if TQLUA_HAS_INTEGERS
  lua_pushinteger(L, static_cast<lua_Integer>(v));
  return true;
#else
  const double d = static_cast<double>(v);
  if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != v) return false;
  lua_pushnumber(L, d);
  return true;
#endif
}

// Pushes a count, code, row or id: a Lua integer where there are integers.
inline void tqlua_pushint(lua_State *L, int64_t v) {
#if TQLUA_HAS_INTEGERS
  lua_pushinteger(L, static_cast<lua_Integer>(v));
#else
  lua_pushnumber(L, static_cast<lua_Number>(v));
#endif
}

#endif  // TQLUA_COMPAT_H
