// tqlua_int.h - what the files of the Lua module tq share: error values,
// the checks of names and rows, and the conversion of field values between
// Lua and the bytes of the library's types.
//
// Errors: every call of the module returns its results on success and
// nil plus an error value on failure, never raising (see docs/lua.md). An
// error value is a table with the metatable "tq.error": kind (a text such
// as "not_found"), code (the library's tq_error number), message, and the
// table, row and field the call was about.
#ifndef TQLUA_INT_H
#define TQLUA_INT_H

#include <tq.h>

#include <cstdint>

#include "tqlua_compat.h"

namespace tqlua {

// The metatable names of the module's values.
constexpr const char *kErrorMeta = "tq.error";
constexpr const char *kClientMeta = "tq.client";
constexpr const char *kAsyncMeta = "tq.async_core";

// A failure found or reported by the module, before it becomes a Lua value.
struct Err {
  tq_error code = TQ_ERR_NONE;
  const char *kind = nullptr;  // NULL: the kind of code
  char detail[160] = {0};      // said after the library's text of code; may be empty
  int sys_errno = 0;           // of a failed connect; 0: none
  int64_t peer_uid = -1;       // of a wrong peer; -1: none
};

// Fills e with code and a printf-style detail; returns false (for
// "return fail(...)").
bool fail(Err *e, tq_error code, const char *kind, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The kind of a library code: "timeout", "not_found", ...
const char *kind_of(tq_error code);

// Pushes nil and the error value of e about table[row].field (table or
// field may be NULL, row < 0 for none); returns 2.
int push_error(lua_State *L, const Err &e, const char *table, int64_t row, const char *field);

// Checks the name at idx (a text without NUL, at most TQ_MAX_NAME_LEN
// bytes) and copies it into out; what names it in the error.
bool check_name(lua_State *L, int idx, const char *what, char out[TQ_MAX_NAME_LEN + 1], Err *e);

// Checks the row at idx (an integer of 0 to 4294967295).
bool check_row(lua_State *L, int idx, uint32_t *out, Err *e);

// The three arguments table, row, field of a call.
struct Where {
  char table[TQ_MAX_NAME_LEN + 1];
  uint32_t row;
  char field[TQ_MAX_NAME_LEN + 1];
  int known;  // how many of table, row, field passed their checks
};

// Checks table, row and field at idx, idx + 1 and idx + 2 into w.
bool check_where(lua_State *L, int idx, Where *w, Err *e);

// Pushes nil, err about as much of w as was valid; returns 2.
int where_error(lua_State *L, const Err &e, const Where &w);

// A value in the bytes of its type, as the set calls take them.
struct Encoded {
  int32_t type = 0;
  uint32_t len = 0;
  uint8_t data[TQ_MAX_VALUE_LEN + 1] = {0};  // a text is NUL-terminated
};

// Converts the Lua value at idx for a field of the type. Nothing is sent by
// this: a wrong kind of Lua value is a "type" error, a value the type
// cannot hold (out of range, a text with a NUL, an address text that does
// not parse) an "invalid" one, a text over TQ_MAX_VALUE_LEN bytes
// "too_long". Whether a text is valid for its field (printable ASCII,
// UTF-8, one of an enumeration's values) is the daemon's to say
// ("encoding").
bool encode(lua_State *L, int idx, int32_t type, Encoded *out, Err *e);

// Pushes the Lua value of len bytes of a field of the type: an integer,
// number, boolean or string (MAC and addresses in their usual text).
// Returns false, pushing nothing, for an int64 this Lua cannot hold
// exactly (e is then filled).
bool push_value(lua_State *L, int32_t type, const uint8_t *data, uint32_t len, Err *e);

// The name of a type code ("int", "mac", ...); "unknown" for another code.
const char *type_name(int32_t type);

// Pushes the field-information table: type (its name), code (the type
// code), length, name, and values (an enumeration's list).
void push_info(lua_State *L, int32_t type, uint32_t length, const char *name, const char *enums);

// Reads the number of seconds at idx (nil or none: dflt) as milliseconds,
// -1 for "no limit" when negative or math.huge; false when it is no number.
bool check_seconds(lua_State *L, int idx, int dflt_ms, int *ms);

// Waits up to ms (-1: without end) for fd to become readable. Returns 1
// readable, 0 not (time up, or a signal arrived: the script's handler then
// runs when the call returns), -1 on another failure.
int wait_readable(int fd, int ms);

// The blocking client and the event-loop core: their metatables and
// constructors, set into the module table at the top of the stack.
void open_client(lua_State *L);
void open_async(lua_State *L);
// The C sides of the benchmark pairs (tqlua_bench.cpp).
void open_bench(lua_State *L);

}  // namespace tqlua

#endif  // TQLUA_INT_H
