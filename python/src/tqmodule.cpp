// tq._tq - the extension module of the Python package: the blocking client
// (tq.h, tq_batch.h) and the event-loop client (tq_async.h) as Python
// classes. The pure-Python modules of the package wrap these into the public
// tq.Client and tq.aio.Client.
//
// The GIL: every call that waits for the daemon runs with the GIL released.
// Callbacks from the library's threads take it (PyGILState) and find their
// Python callables through a handle number in a table guarded by the GIL,
// never through a pointer, so a callback that starts after its handle was
// closed finds nothing and returns. An exception a callback raises goes to
// sys.unraisablehook. tq_destroy is never called from a library thread: a
// close made inside a callback hands the destroy to a thread of its own.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tq.h>
#include <tq_async.h>
#include <tq_batch.h>
#include <tq_open.h>

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <array>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

// Python objects the module needs, looked up once at import.
struct Refs {
  py::object raise_error;  // tq._types._error(code, errno) -> exception instance
  py::object mac;          // tq._types.MAC
  py::object field_info;   // tq._types.FieldInfo
  py::object ipv4, ipv6;   // ipaddress.IPv4Address, IPv6Address
};
Refs *g_refs = nullptr;                 // leaked on purpose: lives as long as the interpreter
std::atomic<bool> g_finalizing{false};  // set at interpreter exit; callbacks then do nothing
// Raised and lowered by with_gil alone, so it tells destroy_handle that the current thread belongs
// to the library and is still inside one of its callbacks. The event-loop client does not touch
// it, because its callbacks run on the thread that called in.
thread_local int t_in_callback = 0;     // > 0 while this thread runs a library callback

py::object make_error(int code, int err = 0) {
  return g_refs->raise_error(code, err);
}

// Raises the Python exception for a library code as a C++ throw. The error indicator is set first
// because py::error_already_set takes its contents from there when constructed. The caller must
// hold the GIL, so results obtained inside without_gil are checked after it has returned.
[[noreturn]] void throw_code(int code, int err = 0) {
  py::object exc = make_error(code, err);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// --- values ---------------------------------------------------------------

struct Info {
  int32_t type = 0;
  uint32_t length = 0;
  std::string enums;  // comma-separated values of an enumeration
  std::string name;
};

// Builds the Python FieldInfo. The enumeration text is split at commas: "on,off" gives ("on",
// "off"), and an empty part between two commas is kept as "". An empty text gives an empty tuple
// rather than a tuple holding one empty string, which is what the loop alone would produce.
py::object info_object(const Info &i) {
  py::tuple values = py::tuple(0);
  if (i.type == TQ_TYPE_ENUM) {
    std::vector<std::string> parts;
    size_t start = 0;
    if (!i.enums.empty()) {
      for (;;) {
        size_t comma = i.enums.find(',', start);
        // When no comma is left the count passed is npos, so substr takes the rest of the text as
        // the last value.
        parts.push_back(i.enums.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    values = py::cast(parts);
  }
  return g_refs->field_info(i.type, i.length, values, i.name);
}

// Bytes that are not valid UTF-8 do not fail here: surrogateescape maps each one to a lone
// surrogate, for example 0xFF to U+DCFF, so a damaged text or name can still be handed to Python.
py::object text_object(const uint8_t *data, size_t len) {
  PyObject *s = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(data),
                                     static_cast<Py_ssize_t>(len), "surrogateescape");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// The Python value of len bytes of a value of the given type.
py::object value_object(int32_t type, const uint8_t *data, size_t len) {
  switch (type) {
    case TQ_TYPE_BOOL:
      return py::bool_(data[0] != 0);
    // The four bytes are read as signed, so a stored 4294967295 comes out as -1. get_typed has its
    // own branch for callers that ask for the unsigned reading.
    case TQ_TYPE_INT: {
      int32_t v;
      std::memcpy(&v, data, 4);
      return py::int_(v);
    }
    case TQ_TYPE_INT64: {
      int64_t v;
      std::memcpy(&v, data, 8);
      return py::int_(v);
    }
    case TQ_TYPE_FLOAT: {
      float v;
      std::memcpy(&v, data, 4);
      return py::float_(static_cast<double>(v));
    }
    case TQ_TYPE_ASCII:
    case TQ_TYPE_STRING:
    case TQ_TYPE_ENUM:
      // The text ends at the first NUL or after len bytes, whichever comes first. This serves both
      // the zero-filled buffers of the blocking gets and event-loop replies whose length is exact.
      return text_object(data, strnlen(reinterpret_cast<const char *>(data), len));
    case TQ_TYPE_MAC:
      return g_refs->mac(py::bytes(reinterpret_cast<const char *>(data), 6));
    case TQ_TYPE_IPV4:
      return g_refs->ipv4(py::bytes(reinterpret_cast<const char *>(data), 4));
    case TQ_TYPE_IPV6:
      return g_refs->ipv6(py::bytes(reinterpret_cast<const char *>(data), 16));
    default:
      return py::bytes(reinterpret_cast<const char *>(data), len);
  }
}

const char *type_name(int32_t type) {
  // Indexed by type code, so the order of the names has to follow the TQ_TYPE_* values. A code
  // outside 0 to 9 gives "unknown" instead of reading past the array.
  static const char *const names[] = {"bool", "int", "int64", "ascii", "string",
                                      "enum", "mac", "float", "ipv4",  "ipv6"};
  return type >= 0 && type < 10 ? names[type] : "unknown";
}

[[noreturn]] void wrong_kind(int32_t type, const py::handle &v, const char *want) {
  throw py::type_error(std::string("a field of type ") + type_name(type) + " takes " + want +
                       ", not " + std::string(py::str(py::type::of(v).attr("__name__"))));
}

// In Python bool is a subclass of int, so PyLong_Check alone would accept True as a number.
// Excluding it makes encode refuse True for int, int64 and float fields.
bool is_int(const py::handle &v) {
  return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
}

// A value ready to go out: the bytes of its type, as the set calls take them.
struct Encoded {
  int32_t type = 0;
  uint32_t len = 0;
  int64_t num = 0;
  float f = 0;
  // Zero-filled and one byte longer than the largest value. A text longer than TQ_MAX_VALUE_LEN is
  // not copied here at all, so check len before using data for a text.
  uint8_t data[TQ_MAX_VALUE_LEN + 1] = {0};
  std::string text;  // the text types, NUL-free
};

// Converts v by the field's type; TypeError for a value of the wrong kind,
// ValueError for one the type cannot hold. Nothing is sent by this.
Encoded encode(const Info &info, const py::handle &v) {
  Encoded e;
  e.type = info.type;
  switch (info.type) {
    case TQ_TYPE_BOOL:
      if (!PyBool_Check(v.ptr())) wrong_kind(info.type, v, "bool");
      e.num = v.ptr() == Py_True;
      e.data[0] = static_cast<uint8_t>(e.num);
      e.len = 1;
      return e;
    case TQ_TYPE_INT:
    case TQ_TYPE_INT64: {
      if (!is_int(v)) wrong_kind(info.type, v, "int");
      int overflow = 0;
      // An integer beyond 64 bits makes this return -1 with overflow set and no Python error
      // pending. That is why the next check looks at PyErr_Occurred and the range test below looks
      // at overflow.
      long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
      if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
      // An int field takes the signed and the unsigned 32-bit range together. -1 and 4294967295
      // are both accepted and become the same four bytes, while 4294967296 and -2147483649 are
      // refused. An int64 field needs no further test once the value fitted a long long.
      const bool fits = !overflow && (info.type == TQ_TYPE_INT64 ||
                                      (x >= INT32_MIN && x <= static_cast<long long>(UINT32_MAX)));
      if (!fits)
        throw py::value_error(std::string("value out of range of a field of type ") +
                              type_name(info.type) +
                              (info.type == TQ_TYPE_INT ? " (-2147483648 to 4294967295)" : ""));
      e.num = x;
      if (info.type == TQ_TYPE_INT) {
        uint32_t u = static_cast<uint32_t>(x);
        std::memcpy(e.data, &u, 4);
        e.len = 4;
      } else {
        std::memcpy(e.data, &x, 8);
        e.len = 8;
      }
      return e;
    }
    case TQ_TYPE_FLOAT: {
      if (!is_int(v) && !PyFloat_Check(v.ptr())) wrong_kind(info.type, v, "float or int");
      const double d = PyFloat_AsDouble(v.ptr());
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      const float f = static_cast<float>(d);
      // Infinity and NaN given by the caller pass through. What is refused is a finite number that
      // turns infinite when narrowed: 1e39 fits a double but exceeds the largest float, about
      // 3.4e38.
      if (std::isfinite(d) && !std::isfinite(f))
        throw py::value_error("value out of range of a field of type float");
      e.f = f;
      std::memcpy(e.data, &f, 4);
      e.len = 4;
      return e;
    }
    case TQ_TYPE_ASCII:
    case TQ_TYPE_STRING:
    case TQ_TYPE_ENUM: {
      if (!PyUnicode_Check(v.ptr())) wrong_kind(info.type, v, "str");
      Py_ssize_t n = 0;
      // The returned pointer belongs to the str object and stays valid while v lives, so it is
      // copied into e before returning. A str with lone surrogates has no UTF-8 form and raises
      // here.
      const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
      if (!s) throw py::error_already_set();
      // The blocking set calls receive the text as a NUL-terminated string, so an embedded NUL
      // would silently cut the value short.
      if (std::memchr(s, 0, static_cast<size_t>(n)))
        throw py::value_error("a text value cannot hold a NUL character");
      if (info.type == TQ_TYPE_ASCII && !tq_verify_printable_ascii(s, static_cast<uint32_t>(n)))
        throw py::value_error("an ascii field takes printable ASCII characters only");
      // Compares the value with each comma-separated entry in full, length first. With "on,off"
      // the value "of" fails against "on" by content and against "off" by length, so a prefix
      // never matches. When the list is empty the membership test is skipped and the text goes out
      // as given.
      if (info.type == TQ_TYPE_ENUM && !info.enums.empty()) {
        bool found = false;
        size_t start = 0;
        for (;;) {
          size_t comma = info.enums.find(',', start);
          size_t end = comma == std::string::npos ? info.enums.size() : comma;
          if (end - start == static_cast<size_t>(n) &&
              info.enums.compare(start, end - start, s, static_cast<size_t>(n)) == 0) {
            found = true;
            break;
          }
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        if (!found)
          throw py::value_error("\"" + std::string(s, static_cast<size_t>(n)) +
                                "\" is not one of the values of the enum (" + info.enums + ")");
      }
      e.text.assign(s, static_cast<size_t>(n));
      e.len = static_cast<uint32_t>(n);
      // An oversized text keeps its true length in len and its full content in text, while data
      // stays zero. The blocking calls pass the text on and report the library's verdict;
      // AsyncHandle::set tests len itself before queueing.
      if (e.len <= TQ_MAX_VALUE_LEN) std::memcpy(e.data, s, e.len);
      return e;
    }
    case TQ_TYPE_MAC:
    case TQ_TYPE_IPV4:
    case TQ_TYPE_IPV6: {
      // The number of raw bytes the type takes on the wire side of the set calls. The packed form
      // is checked against it below before it is copied, since packed is read from a Python
      // object.
      const size_t want = info.type == TQ_TYPE_MAC ? 6 : info.type == TQ_TYPE_IPV4 ? 4 : 16;
      py::object cls = info.type == TQ_TYPE_MAC    ? g_refs->mac
                       : info.type == TQ_TYPE_IPV4 ? g_refs->ipv4
                                                   : g_refs->ipv6;
      py::object obj;
      if (PyUnicode_Check(v.ptr()))
        obj = cls(v);  // parses; ValueError for a bad text
      else if (py::isinstance(v, cls))
        obj = py::reinterpret_borrow<py::object>(v);
      else
        wrong_kind(info.type, v,
                   info.type == TQ_TYPE_MAC    ? "tq.MAC or str"
                   : info.type == TQ_TYPE_IPV4 ? "ipaddress.IPv4Address or str"
                                               : "ipaddress.IPv6Address or str");
      std::string raw = py::bytes(obj.attr("packed"));
      if (raw.size() != want) throw py::value_error("address of the wrong length");
      std::memcpy(e.data, raw.data(), want);
      e.len = static_cast<uint32_t>(want);
      return e;
    }
    default:
      throw py::type_error(std::string("the field has an unknown type code ") +
                           std::to_string(info.type));
  }
}

void fill_async_value(const Encoded &e, tq_async_value *v) {
  std::memset(v, 0, sizeof *v);
  v->type = e.type;
  // A length over the limit is recorded as exactly one more than the maximum, so the value is
  // still recognisable as too long, while the copy below never reads or writes more than
  // TQ_MAX_VALUE_LEN bytes.
  v->len = e.len > TQ_MAX_VALUE_LEN ? TQ_MAX_VALUE_LEN + 1 : e.len;
  std::memcpy(v->data, e.data, e.len > TQ_MAX_VALUE_LEN ? TQ_MAX_VALUE_LEN : e.len);
}

// --- the blocking client --------------------------------------------------

// Python side of a blocking handle, found by number from library threads.
struct Callbacks {
  py::dict subscribers;  // table -> callable
  py::object on_error = py::none();
};
std::unordered_map<uint64_t, Callbacks> *g_callbacks = nullptr;  // under the GIL
// Ids start at 1 and are not reused, so a late callback of a closed handle cannot reach the
// callables of a newer one.
uint64_t g_next_id = 1;

void report_unraisable(py::error_already_set &e, const py::object &where) {
  e.discard_as_unraisable(where);
}

// Runs f with the GIL released. Not an RAII guard on purpose: when the
// interpreter ends while a daemon thread waits here, taking the GIL back
// ends that thread by unwinding its stack, which must not pass through a
// destructor.
template <typename F>
auto without_gil(F &&f) -> decltype(f()) {
  // f runs without the GIL, so it must not touch Python objects. It must not throw either: with no
  // guard object here, an exception would skip PyEval_RestoreThread and go on through code that
  // expects the GIL. Callers therefore store the library's result code and raise after this
  // returns.
  PyThreadState *ts = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    PyEval_RestoreThread(ts);
  } else {
    auto r = f();
    PyEval_RestoreThread(ts);
    return r;
  }
}

// Library threads inside with_gil, from before their check of g_finalizing
// until they let go of the GIL.
std::atomic<int> g_in_callbacks{0};

// Runs fn with the GIL on a library thread, unless the interpreter is going:
// a thread that asked for the GIL once the interpreter began to end would
// be ended inside the library.
template <typename F>
void with_gil(F &&fn) {
  // Counted before the flag is read, while stop_callbacks sets the flag before it reads the count.
  // Whichever thread comes first, either this one sees the flag and skips fn, or stop_callbacks
  // sees the count and waits. Checking first and counting later would leave a gap between the two.
  g_in_callbacks.fetch_add(1);
  if (!g_finalizing.load() && Py_IsInitialized()) {
    // Works on threads Python has never seen, which is the usual case for library threads; the
    // state returned has to go back to PyGILState_Release on the same thread.
    PyGILState_STATE st = PyGILState_Ensure();
    ++t_in_callback;
    fn();
    --t_in_callback;
    PyGILState_Release(st);
  }
  g_in_callbacks.fetch_sub(1);
}

// At exit, while the interpreter still runs: no new callback starts, and
// those already on their way are let through (for at most 2 s).
void stop_callbacks() {
  // The flag goes up before the wait, so the count can only drain apart from threads that look at
  // the flag and leave. The wait drops the GIL because the callbacks being waited for need it to
  // finish; keeping it would use up the whole 2 seconds.
  g_finalizing.store(true);
  without_gil([] {
    for (int i = 0; i < 2000 && g_in_callbacks.load() > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

// One C callback serves the subscriptions of a handle. It finds the handle's entry by id and then
// the callable by table name, and returns quietly if either is gone, as happens when a
// notification was already on its way during unsubscribe or close.
void subscriber_trampoline(const char *table, uint32_t row, const char *field, void *arg) {
  const auto id = reinterpret_cast<uintptr_t>(arg);
  with_gil([&] {
    auto it = g_callbacks->find(id);
    if (it == g_callbacks->end()) return;
    py::object cb;
    try {
      py::str key = text_object(reinterpret_cast<const uint8_t *>(table), std::strlen(table));
      if (!it->second.subscribers.contains(key)) return;
      // Takes a reference of its own. The callable may unsubscribe or close the handle, which
      // removes the dictionary entry or the whole Callbacks record while it is still running, so
      // neither it nor the iterator is used after the call.
      cb = it->second.subscribers[key];
      cb(key, row, text_object(reinterpret_cast<const uint8_t *>(field), std::strlen(field)));
    } catch (py::error_already_set &e) {
      // cb is still empty when the failure came from decoding the table name or looking it up, and
      // None is then reported as the place of the error.
      report_unraisable(e, cb ? cb : py::none());
    }
  });
}

void error_trampoline(void *arg) {
  const auto id = reinterpret_cast<uintptr_t>(arg);
  with_gil([&] {
    auto it = g_callbacks->find(id);
    if (it == g_callbacks->end() || it->second.on_error.is_none()) return;
    // Copied for the same reason as in the subscriber callback: the callable may replace itself or
    // close the handle while it runs.
    py::object cb = it->second.on_error;
    try {
      cb();
    } catch (py::error_already_set &e) {
      report_unraisable(e, cb);
    }
  });
}

// The callback argument of a handle: its number, never a pointer.
void *as_arg(uint64_t id) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(id));  // NOLINT(performance-no-int-to-ptr)
}

// tq_destroy never runs on a library thread: inside a callback it gets a
// thread of its own.
void destroy_handle(tq_handle *h) {
  // close() passes null while calls are still using the handle, and ~Use passes null unless it was
  // the last one out of a closed handle. So of these two callers exactly one arrives with the real
  // pointer.
  if (!h) return;
  if (t_in_callback > 0) {
    try {
      std::thread([h] { tq_destroy(h); }).detach();
    } catch (...) {
      // No thread to close it on: the handle stays open (closed calls
      // never reach it), rather than being destroyed from its callback.
    }
  } else {
    tq_destroy(h);  // never waits, so the GIL may stay held
  }
}

class Handle {
 public:
  // Opens the connection with the GIL released. If that fails the constructor throws, the
  // destructor does not run, and nothing has been added to the callback table. The strings are
  // parameters, so the pointers placed in o stay valid through tq_open.
  Handle(std::optional<std::string> path, std::optional<std::string> peer_user) {
    tq_open_options o;
    tq_open_options_init(&o);
    if (path) o.path = path->c_str();
    if (peer_user) o.peer_user = peer_user->c_str();
    tq_open_status st;
    // Cleared so that a status the call left unwritten reads as TQ_ERR_NONE. A null handle with
    // that code is then raised as TQ_ERR_ERROR, since an exception saying "no error" would be
    // useless.
    std::memset(&st, 0, sizeof st);
    without_gil([&] { h_ = tq_open(&o, &st); });
    if (!h_) throw_code(st.error == TQ_ERR_NONE ? TQ_ERR_ERROR : st.error, st.sys_errno);
    // The id is taken once the handle is open, and the lookup that follows creates its empty
    // Callbacks entry. The trampolines depend on that entry being there until close() erases it.
    id_ = g_next_id++;
    (*g_callbacks)[id_];
  }
  ~Handle() {
    try {
      close();
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to report it to
    }
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  // Marks the handle closed, which turns new calls away, and takes the pointer for destruction if
  // no call is inside. Otherwise h stays null and the last Use to end does the destroying. Closing
  // twice is harmless because the second call returns at closed_.
  void close() {
    tq_handle *h = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      if (closed_) return;
      closed_ = true;
      if (active_ == 0) {
        h = h_;
        h_ = nullptr;
      }
    }
    // Erased before the destroy, so a notification that arrives while the library shuts down finds
    // no entry and calls no Python code. It needs the GIL, which guards the table.
    g_callbacks->erase(id_);
    destroy_handle(h);  // else the last call to leave destroys it
  }
  bool closed() {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
  }

  // Counts a call in while it uses the handle; the last one out of a
  // closed handle destroys it.
  class Use {
   public:
    // From here until the destructor, h stays valid even if another thread calls close(), because
    // the destroy waits for active_ to reach zero. Code that uses the handle must keep its Use
    // alive across the whole library call.
    explicit Use(Handle &hd) : hd_(hd) {
      std::lock_guard<std::mutex> g(hd_.m_);
      if (hd_.closed_) throw_code(TQ_ERR_SHUTDOWN);
      ++hd_.active_;
      h = hd_.h_;
    }
    // NOLINTNEXTLINE(bugprone-exception-escape): a mutex lock that works
    ~Use() {
      tq_handle *gone = nullptr;
      hd_.m_.lock();
      // Both conditions matter: an open handle whose last call ends has to survive, and a closed
      // one with calls left must wait for them. With two calls inside during close(), the first to
      // leave brings active_ to 1 and does nothing; the second brings it to 0 and takes the
      // pointer.
      if (--hd_.active_ == 0 && hd_.closed_) {
        gone = hd_.h_;
        hd_.h_ = nullptr;
      }
      hd_.m_.unlock();
      destroy_handle(gone);  // with or without the GIL
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    tq_handle *h;

   private:
    Handle &hd_;
  };

  // Asks the daemon for a field's type the first time and serves it from memory afterwards. The
  // row is not part of the key, so one row's answer stands for the whole column, and entries are
  // never dropped: a type that changes in the daemon is not noticed by this handle.
  const Info &info_cached(const std::string &table, uint32_t row, const std::string &field) {
    // The NUL keeps the two names apart: without it table "ab" with field "c" and table "a" with
    // field "bc" would share one entry.
    std::string key = table + '\0' + field;
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    Info i = info(table, row, field);
    // info() released the GIL, so another thread may have added the same key meanwhile. emplace
    // then leaves that entry alone and returns it. The reference stays valid as the map grows,
    // since unordered_map does not move its elements and nothing here erases them.
    return cache_.emplace(std::move(key), std::move(i)).first->second;
  }

  Info info(const std::string &table, uint32_t row, const std::string &field) {
    Use u(*this);
    Info i;
    char enums[TQ_MAX_VALUE_LEN + 1] = {0};
    tq_error e;
    without_gil([&] {
      e = tq_get_fieldinfo(u.h, table.c_str(), row, field.c_str(), &i.type, &i.length, enums,
                           sizeof enums);
    });
    if (e != TQ_ERR_NONE) throw_code(e);
    // The buffer was zeroed, and strnlen bounds the scan to it, so the text ends at the first NUL
    // or at the buffer's end.
    i.enums.assign(enums, strnlen(enums, sizeof enums));
    i.name = field;
    return i;
  }

  py::object info_py(const std::string &table, uint32_t row, const std::string &field) {
    return info_object(info_cached(table, row, field));
  }

  py::object info_byindex(const std::string &table, uint32_t row, int number) {
    Use u(*this);
    Info i;
    char enums[TQ_MAX_VALUE_LEN + 1] = {0};
    char name[TQ_MAX_NAME_LEN + 1] = {0};
    tq_error e;
    without_gil([&] {
      e = tq_get_fieldinfo_byindex(u.h, table.c_str(), row, number, &i.type, &i.length, name,
                                   sizeof name, enums, sizeof enums);
    });
    if (e != TQ_ERR_NONE) throw_code(e);
    i.enums.assign(enums, strnlen(enums, sizeof enums));
    i.name = name;
    return info_object(i);
  }

  // One typed get: type is the TQ_TYPE_* of the call, unsigned picks
  // tq_get_uint for an int.
  py::object get_typed(const std::string &table, uint32_t row, const std::string &field,
                       int32_t type, bool is_unsigned = false) {
    Use u(*this);
    // One buffer fits the result of whichever call is made: the extra byte leaves room for the
    // terminator of a text of maximum length, and zero-filling makes the unused tail read as an
    // ended string.
    uint8_t buf[TQ_MAX_VALUE_LEN + 1] = {0};
    tq_error e;
    const char *t = table.c_str(), *f = field.c_str();
    without_gil([&] {
      switch (type) {
        case TQ_TYPE_BOOL:
          e = tq_get_bool(u.h, t, row, f, buf);
          break;
        case TQ_TYPE_INT:
          e = is_unsigned ? tq_get_uint(u.h, t, row, f, reinterpret_cast<uint32_t *>(buf))
                          : tq_get_int(u.h, t, row, f, reinterpret_cast<int32_t *>(buf));
          break;
        case TQ_TYPE_INT64:
          e = tq_get_int64(u.h, t, row, f, reinterpret_cast<int64_t *>(buf));
          break;
        case TQ_TYPE_FLOAT:
          e = tq_get_float(u.h, t, row, f, reinterpret_cast<float *>(buf));
          break;
        case TQ_TYPE_ASCII:
          e = tq_get_ascii(u.h, t, row, f, reinterpret_cast<char *>(buf), sizeof buf);
          break;
        case TQ_TYPE_STRING:
          e = tq_get_string(u.h, t, row, f, reinterpret_cast<char *>(buf), sizeof buf);
          break;
        case TQ_TYPE_ENUM:
          e = tq_get_enum(u.h, t, row, f, reinterpret_cast<char *>(buf), sizeof buf);
          break;
        case TQ_TYPE_MAC:
          e = tq_get_mac(u.h, t, row, f, buf);
          break;
        case TQ_TYPE_IPV4:
          e = tq_get_ipv4(u.h, t, row, f, buf);
          break;
        case TQ_TYPE_IPV6:
          e = tq_get_ipv6(u.h, t, row, f, buf);
          break;
        default:
          // No request is made for a type code outside the list; the caller gets the library's
          // invalid-argument error.
          e = TQ_ERR_INVALID;
          break;
      }
    });
    if (e != TQ_ERR_NONE) throw_code(e);
    // value_object would read the same four bytes as signed and turn 4294967295 into -1, so the
    // unsigned case is converted here.
    if (type == TQ_TYPE_INT && is_unsigned) {
      uint32_t v;
      std::memcpy(&v, buf, 4);
      return py::int_(v);
    }
    return value_object(type, buf, sizeof buf - 1);
  }

  // The first get of a field costs two round trips, one for its type and one for the value; later
  // ones cost one. The two steps enter the handle separately, so a close between them makes the
  // second raise the shutdown error.
  py::object get(const std::string &table, uint32_t row, const std::string &field) {
    const int32_t type = info_cached(table, row, field).type;
    return get_typed(table, row, field, type);
  }

  void set(const std::string &table, uint32_t row, const std::string &field,
           const py::handle &value) {
    // Converted before the handle is entered for the set, so a value of the wrong kind or range
    // raises without any set being sent.
    Encoded v = encode(info_cached(table, row, field), value);
    Use u(*this);
    tq_error e;
    const char *t = table.c_str(), *f = field.c_str();
    without_gil([&] {
      switch (v.type) {
        case TQ_TYPE_BOOL:
          e = tq_set_bool(u.h, t, row, f, static_cast<int>(v.num));
          break;
        case TQ_TYPE_INT:
          // Both signs go through the unsigned call, which is enough because encode has checked
          // the range: -1 is sent as 4294967295, the same 32 bits.
          e = tq_set_uint(u.h, t, row, f, static_cast<uint32_t>(v.num));
          break;
        case TQ_TYPE_INT64:
          e = tq_set_int64(u.h, t, row, f, v.num);
          break;
        case TQ_TYPE_FLOAT:
          e = tq_set_float(u.h, t, row, f, v.f);
          break;
        case TQ_TYPE_ASCII:
          e = tq_set_ascii(u.h, t, row, f, v.text.c_str());
          break;
        case TQ_TYPE_STRING:
          e = tq_set_string(u.h, t, row, f, v.text.c_str());
          break;
        case TQ_TYPE_ENUM:
          e = tq_set_enum(u.h, t, row, f, v.text.c_str());
          break;
        case TQ_TYPE_MAC:
          e = tq_set_mac(u.h, t, row, f, v.data);
          break;
        case TQ_TYPE_IPV4:
          e = tq_set_ipv4(u.h, t, row, f, v.data);
          break;
        case TQ_TYPE_IPV6:
          e = tq_set_ipv6(u.h, t, row, f, v.data);
          break;
        default:
          e = TQ_ERR_INVALID;
          break;
      }
    });
    if (e != TQ_ERR_NONE) throw_code(e);
  }

  // Field information for every distinct field of items, in one batch for
  // those not cached yet.
  std::vector<const Info *> infos_of(
      const std::vector<std::tuple<std::string, uint32_t, std::string>> &keys) {
    struct Want {
      std::string key;
      // Position in keys of the first item that needs this field. Its table, row and field name
      // are used for the query.
      size_t at;
      Info info;
      char enums[TQ_MAX_VALUE_LEN + 1];
    };
    std::vector<std::unique_ptr<Want>> wants;
    std::unordered_map<std::string, size_t> seen;
    for (size_t i = 0; i < keys.size(); i++) {
      std::string key = std::get<0>(keys[i]) + '\0' + std::get<2>(keys[i]);
      // Skips fields already known and those already wanted by an earlier item. For net/0/mtu,
      // net/1/mtu and net/0/hostname with an empty cache, two queries remain, at positions 0 and
      // 2.
      if (cache_.count(key) || seen.count(key)) continue;
      seen.emplace(key, wants.size());
      auto w = std::make_unique<Want>();
      w->key = std::move(key);
      w->at = i;
      std::memset(w->enums, 0, sizeof w->enums);
      wants.push_back(std::move(w));
    }
    if (!wants.empty()) {
      std::vector<tq_batch_op> ops(wants.size());
      for (size_t j = 0; j < wants.size(); j++) {
        // The operation borrows its names from keys and its output places from wants. Neither
        // container changes until the batch has returned.
        tq_batch_op &op = ops[j];
        std::memset(&op, 0, sizeof op);
        const auto &k = keys[wants[j]->at];
        op.kind = TQ_BATCH_FIELDINFO;
        op.table = std::get<0>(k).c_str();
        op.row = std::get<1>(k);
        op.field = std::get<2>(k).c_str();
        op.type_out = &wants[j]->info.type;
        op.len_out = &wants[j]->info.length;
        op.out = wants[j]->enums;
        op.size = sizeof wants[j]->enums;
      }
      {
        Use u(*this);
        without_gil([&] { tq_batch_exec(u.h, ops.data(), static_cast<uint32_t>(ops.size())); });
      }
      for (size_t j = 0; j < wants.size(); j++) {
        // Raises at the first failed query in order. Answers handled before it are already in the
        // cache and stay there, so a retry asks again for fewer fields.
        if (ops[j].result != TQ_ERR_NONE) throw_code(ops[j].result);
        Info &i = wants[j]->info;
        i.enums.assign(wants[j]->enums, strnlen(wants[j]->enums, sizeof wants[j]->enums));
        i.name = std::get<2>(keys[wants[j]->at]);
        cache_.emplace(wants[j]->key, std::move(i));
      }
    }
    std::vector<const Info *> out;
    out.reserve(keys.size());
    // at() finds each key, because it was either cached on entry or added just above. The pointers
    // handed out stay valid after this returns, since cache_ only grows and its elements do not
    // move.
    for (const auto &k : keys) out.push_back(&cache_.at(std::get<0>(k) + '\0' + std::get<2>(k)));
    return out;
  }

  // Fetches the missing field types in one batch and then the values in a second one, so the cost
  // stays near two round trips at most however long the list is. The result follows the order of
  // keys.
  py::list get_many(const std::vector<std::tuple<std::string, uint32_t, std::string>> &keys) {
    std::vector<const Info *> infos = infos_of(keys);
    std::vector<std::array<uint8_t, TQ_MAX_VALUE_LEN + 1>> bufs(keys.size());
    std::vector<tq_batch_op> ops(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
      tq_batch_op &op = ops[i];
      std::memset(&op, 0, sizeof op);
      op.kind = TQ_BATCH_GET;
      op.table = std::get<0>(keys[i]).c_str();
      op.row = std::get<1>(keys[i]);
      op.field = std::get<2>(keys[i]).c_str();
      op.type = infos[i]->type;
      bufs[i].fill(0);
      // Points into bufs, which already has its final size. Growing it after this loop would leave
      // the operations with dangling output pointers.
      op.out = bufs[i].data();
      op.size = TQ_MAX_VALUE_LEN + 1;
    }
    if (!ops.empty()) {
      Use u(*this);
      without_gil([&] { tq_batch_exec(u.h, ops.data(), static_cast<uint32_t>(ops.size())); });
    }
    py::list out;
    for (size_t i = 0; i < keys.size(); i++) {
      // One failed get raises and the values of the others are dropped. The error is that of the
      // first failure in list order, whatever order the answers came in.
      if (ops[i].result != TQ_ERR_NONE) throw_code(ops[i].result);
      out.append(value_object(infos[i]->type, bufs[i].data(), TQ_MAX_VALUE_LEN));
    }
    return out;
  }

  void set_many(const py::sequence &items) {
    std::vector<std::tuple<std::string, uint32_t, std::string>> keys;
    std::vector<py::object> values;
    for (const py::handle &it : items) {
      auto t = py::cast<py::tuple>(it);
      if (t.size() != 4) throw py::type_error("set_many takes (table, row, field, value) tuples");
      keys.emplace_back(py::cast<std::string>(t[0]), py::cast<uint32_t>(t[1]),
                        py::cast<std::string>(t[2]));
      values.push_back(t[3]);
    }
    std::vector<const Info *> infos = infos_of(keys);
    std::vector<Encoded> enc;
    enc.reserve(keys.size());
    // The whole list is converted before the first set goes out, so one bad value anywhere means
    // that nothing is written.
    for (size_t i = 0; i < keys.size(); i++) enc.push_back(encode(*infos[i], values[i]));
    std::vector<tq_batch_op> ops(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
      tq_batch_op &op = ops[i];
      std::memset(&op, 0, sizeof op);
      op.kind = TQ_BATCH_SET;
      op.table = std::get<0>(keys[i]).c_str();
      op.row = std::get<1>(keys[i]);
      op.field = std::get<2>(keys[i]).c_str();
      op.type = enc[i].type;
      const bool text = enc[i].type == TQ_TYPE_ASCII || enc[i].type == TQ_TYPE_STRING ||
                        enc[i].type == TQ_TYPE_ENUM;
      // Points into enc, which must stay unchanged until the batch is done. A short string may
      // keep its characters inside the object itself, so even moving an element would invalidate
      // the pointer.
      op.value = text ? static_cast<const void *>(enc[i].text.c_str()) : enc[i].data;
    }
    if (!ops.empty()) {
      Use u(*this);
      without_gil([&] { tq_batch_exec(u.h, ops.data(), static_cast<uint32_t>(ops.size())); });
    }
    // Raises the first failure in list order. The sets are independent, so an exception here does
    // not mean that the others were not applied.
    for (const auto &op : ops)
      if (op.result != TQ_ERR_NONE) throw_code(op.result);
  }

  void lock(const std::string &table, bool on) {
    Use u(*this);
    tq_error e;
    without_gil(
        [&] { e = on ? tq_lock_table(u.h, table.c_str()) : tq_unlock_table(u.h, table.c_str()); });
    if (e != TQ_ERR_NONE) throw_code(e);
  }

  void subscribe(const std::string &table, const py::object &cb) {
    Use u(*this);
    Callbacks &c = (*g_callbacks)[id_];
    py::str key(table);
    // The library callback is installed once per handle, on the first subscription. Later tables
    // just add a dictionary entry, since the trampoline picks the callable by table name.
    if (!cb_installed_) {
      tq_error e;
      without_gil([&] { e = tq_subscribe_cb(u.h, subscriber_trampoline, as_arg(id_)); });
      if (e != TQ_ERR_NONE) throw_code(e);
      cb_installed_ = true;
    }
    // Stored before the subscription is requested, because a notification can arrive on a library
    // thread before tq_subscribe has returned and would otherwise find no callable.
    c.subscribers[key] = cb;
    tq_error e;
    without_gil([&] { e = tq_subscribe(u.h, table.c_str(), 1); });
    if (e != TQ_ERR_NONE) {
      // Looked up afresh: the GIL was released during the call, and a close() from another thread
      // may have erased the entry meanwhile.
      auto it = g_callbacks->find(id_);
      if (it != g_callbacks->end() && it->second.subscribers.contains(key))
        PyDict_DelItem(it->second.subscribers.ptr(), key.ptr());
      throw_code(e);
    }
  }

  void unsubscribe(const std::string &table) {
    Use u(*this);
    tq_error e;
    without_gil([&] { e = tq_subscribe(u.h, table.c_str(), 0); });
    // The callable is removed even if the library reported an error, which is raised afterwards.
    // Until tq_subscribe has returned, notifications still reach it.
    auto it = g_callbacks->find(id_);
    py::str key(table);
    if (it != g_callbacks->end() && it->second.subscribers.contains(key))
      PyDict_DelItem(it->second.subscribers.ptr(), key.ptr());
    if (e != TQ_ERR_NONE) throw_code(e);
  }

  void on_error(const py::object &cb) {
    Use u(*this);
    (*g_callbacks)[id_].on_error = cb;
    tq_error e;
    without_gil([&] {
      e = cb.is_none() ? tq_error_cb(u.h, nullptr, nullptr)
                       : tq_error_cb(u.h, error_trampoline, as_arg(id_));
    });
    if (e != TQ_ERR_NONE) throw_code(e);
  }

  // Benchmark helper: n blocking int gets in a C++ loop, the GIL released;
  // returns the seconds they took.
  double c_get_loop(const std::string &table, uint32_t row, const std::string &field, int n) {
    Use u(*this);
    tq_error e = TQ_ERR_NONE;
    std::chrono::steady_clock::duration took{};
    without_gil([&] {
      int32_t v = 0;
      // The clock runs inside the released section, so waiting to get the GIL back is not part of
      // the measured time.
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n && e == TQ_ERR_NONE; i++)
        e = tq_get_int(u.h, table.c_str(), row, field.c_str(), &v);
      took = std::chrono::steady_clock::now() - t0;
    });
    if (e != TQ_ERR_NONE) throw_code(e);
    return std::chrono::duration<double>(took).count();
  }

 private:
  std::mutex m_;
  // Guarded by m_ together with closed_ and active_. It becomes null at the moment somebody takes
  // over the duty to destroy the handle, which is what prevents a second destroy.
  tq_handle *h_ = nullptr;
  bool closed_ = false;
  int active_ = 0;
  uint64_t id_ = 0;
  bool cb_installed_ = false;
  std::unordered_map<std::string, Info> cache_;  // under the GIL
};

// --- the event-loop client --------------------------------------------------

// Everything here runs on the loop's thread with the GIL held:
// tq_async_process and tq_async_close run the callbacks on the calling
// thread, and neither waits.

class AsyncHandle;

// What a reply goes to. One per accepted request (freed when its only
// callback ran), one per watch (freed after its last), one slot of a
// get_many per get.
struct Sink {
  enum Kind { kFuture, kWatch, kMany } kind;
  // A plain pointer that does not keep the AsyncHandle alive, so replies have to be delivered
  // while their owner still exists.
  AsyncHandle *owner;
  py::object target;  // the future, or the watch's callable (status, value, last)
  // Set by unwatch() so that on_reply can tell the final cancelled reply of an ended watch from
  // other replies with that status.
  bool unwatched = false;
  struct Many *many = nullptr;
  size_t index = 0;
};

// Shared state of one get_many. It is freed by the reply that brings left to zero, or by get_many
// itself when no reply is to come.
struct Many {
  py::object future;
  py::list values;
  size_t left = 0;
  int first_error = 0;
  // SIZE_MAX means that no get has failed yet. It also compares greater than any real index, so
  // the first failure always replaces it.
  size_t first_error_at = SIZE_MAX;
  // Each request's callback argument points at its element here, so the vector is sized before the
  // first request and not resized afterwards.
  std::vector<Sink> slots;
  std::vector<tq_async_id> ids;
};

py::object reply_value(const tq_async_reply *r) {
  // A failed reply has no value to decode; its status goes to the caller separately, as an
  // exception or as a watch argument.
  if (r->status != TQ_ERR_NONE) return py::none();
  switch (r->op) {
    case TQ_ASYNC_GET:
    case TQ_ASYNC_WATCH:
      return value_object(r->value.type, r->value.data, r->value.len);
    case TQ_ASYNC_FIELDINFO: {
      Info i;
      i.type = r->value.type;
      i.length = r->length;
      i.enums.assign(reinterpret_cast<const char *>(r->value.data),
                     strnlen(reinterpret_cast<const char *>(r->value.data), r->value.len));
      i.name = r->field;
      return info_object(i);
    }
    default:
      return py::none();
  }
}

void settle(const py::object &fut, int status, const py::object &value) {
  // Setting a result on an asyncio future that is already done raises, so the answer to a request
  // whose future was cancelled is dropped here.
  if (fut.attr("done")().cast<bool>()) return;  // cancelled meanwhile
  if (status == TQ_ERR_NONE)
    fut.attr("set_result")(value);
  else
    fut.attr("set_exception")(make_error(status));
}

class AsyncHandle {
 public:
  AsyncHandle(std::optional<std::string> path, double timeout_s, double reconnect_min_s,
              double reconnect_max_s, uint32_t max_in_flight) {
    tq_async_options o;
    tq_async_options_init(&o);
    if (path) o.path = path->c_str();
    // Written as a negated test so that NaN is refused too. The upper bound keeps the milliseconds
    // within 32 bits: 4e6 s is 4000000000 ms, below 4294967295.
    if (!(timeout_s > 0) || timeout_s > 4e6) throw py::value_error("timeout must be above 0");
    // Rounded up so that a tiny positive timeout does not become 0: 0.0001 s gives 1 ms.
    o.timeout_ms = static_cast<uint32_t>(std::ceil(timeout_s * 1000));
    if (reconnect_min_s < 0 || reconnect_max_s < reconnect_min_s || reconnect_max_s > 4e6)
      throw py::value_error("reconnect takes (min, max) seconds with 0 < min <= max");
    o.reconnect_min_ms = static_cast<uint32_t>(std::ceil(reconnect_min_s * 1000));
    o.reconnect_max_ms = static_cast<uint32_t>(std::ceil(reconnect_max_s * 1000));
    // Zero, the default of the Python argument, leaves the value set by tq_async_options_init.
    if (max_in_flight) o.max_in_flight = max_in_flight;
    o.state_cb = &AsyncHandle::on_state;
    // The library keeps the address of this object for its callbacks, which is one reason copying
    // is disabled below. state_ is still None here, so a state change reported during opening just
    // updates connected_.
    o.state_arg = this;
    // Remembered for on_reply: without reconnecting, a lost connection ends a watch; with it, the
    // watch goes on after the loss.
    reconnect_ = o.reconnect_min_ms != 0;
    tq_error err = TQ_ERR_NONE;
    // Reset so that a failure which sets no errno does not report a stale one from earlier work on
    // this thread.
    errno = 0;
    a_ = tq_async_open(&o, &err);
    if (!a_) throw_code(err, errno);
  }
  ~AsyncHandle() {
    close();
    // Frees the watches that got no final reply during the close. Those that did were removed from
    // the set by on_reply, so nothing is deleted twice.
    for (Sink *s : watches_) delete s;
  }
  AsyncHandle(const AsyncHandle &) = delete;
  AsyncHandle &operator=(const AsyncHandle &) = delete;

  int fileno() const { return a_ ? tq_async_fd(a_) : -1; }
  int timeout_ms() const { return a_ ? tq_async_timeout_ms(a_) : -1; }
  bool closed() const { return a_ == nullptr; }
  bool connected() const { return connected_; }

  // Runs tq_async_process; a negative result means the handle is gone:
  // -2, a callback closed it (through close(), which already let go of it:
  // it is never closed again); -1, it is down for good, and is closed here,
  // so that what is pending completes with Shutdown.
  int process() {
    if (!a_) return -1;
    in_process_ = true;
    const int n = tq_async_process(a_);
    in_process_ = false;
    if (n == -2) {
      a_ = nullptr;
      closing_ = true;
      return -1;
    }
    if (n < 0) {
      close();
      return -1;
    }
    return n;
  }

  void close() {
    if (!a_) return;
    tq_async *a = a_;
    // Cleared before the library call, because tq_async_close runs callbacks and these may call
    // back into this object. They then meet a closed handle, and closing_ makes on_reply treat
    // watch replies as the last ones.
    a_ = nullptr;
    closing_ = true;
    // Inside a callback the library closes once that callback returns; the
    // handle is never closed a second time.
    tq_async_close(a);
  }

  void check_open() const {
    if (!a_) throw_code(TQ_ERR_SHUTDOWN);
  }

  // Decides who frees the sink. A refused request gets no reply, so the sink is freed here and the
  // error raised; once accepted, it belongs to on_reply. The caller must not touch s afterwards in
  // either case.
  tq_async_id queued(tq_error e, tq_async_id id, Sink *s) {
    if (e != TQ_ERR_NONE) {
      delete s;
      throw_code(e);
    }
    return id;
  }

  tq_async_id get(const std::string &table, uint32_t row, const std::string &field,
                  const py::object &fut) {
    check_open();
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    return queued(tq_async_get(a_, table.c_str(), row, field.c_str(), on_reply, s, &id), id, s);
  }

  tq_async_id set(const std::string &table, uint32_t row, const std::string &field, int32_t type,
                  const std::string &enums, const py::handle &value, const py::object &fut) {
    // The type and enumeration values come from the caller, because looking them up here would
    // mean waiting for the daemon on the loop's thread. An empty enums skips the membership check
    // in encode.
    check_open();
    Info i;
    i.type = type;
    i.enums = enums;
    Encoded e = encode(i, value);
    // Checked before the sink is allocated, like the conversion above, so neither failure leaves
    // anything to free.
    if (e.len > TQ_MAX_VALUE_LEN) throw_code(TQ_ERR_TOO_LONG);
    tq_async_value v;
    fill_async_value(e, &v);
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    return queued(tq_async_set(a_, table.c_str(), row, field.c_str(), &v, on_reply, s, &id), id, s);
  }

  tq_async_id info(const std::string &table, uint32_t row, const std::string &field,
                   const py::object &fut) {
    check_open();
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    return queued(tq_async_fieldinfo(a_, table.c_str(), row, field.c_str(), on_reply, s, &id), id,
                  s);
  }

  tq_async_id lock(const std::string &table, bool on, const py::object &fut) {
    check_open();
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    tq_error e = on ? tq_async_lock(a_, table.c_str(), on_reply, s, &id)
                    : tq_async_unlock(a_, table.c_str(), on_reply, s, &id);
    return queued(e, id, s);
  }

  tq_async_id subscribe(const std::string &table, bool on, const py::object &fut) {
    check_open();
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    return queued(tq_async_subscribe(a_, table.c_str(), on ? 1 : 0, on_reply, s, &id), id, s);
  }

  // Many gets behind one future: its result is the list of values, or the
  // error of the first get (in list order) that failed. Returns the ids.
  std::vector<tq_async_id> get_many(
      const std::vector<std::tuple<std::string, uint32_t, std::string>> &keys,
      const py::object &fut) {
    check_open();
    auto *m = new Many;
    m->future = fut;
    m->left = keys.size();
    m->slots.resize(keys.size(), Sink{Sink::kMany, this, py::none()});
    for (size_t i = 0; i < keys.size(); i++) {
      // The list gets its full length at once, so replies can store their values by index in
      // whatever order they arrive.
      m->values.append(py::none());
      m->slots[i].many = m;
      m->slots[i].index = i;
    }
    if (keys.empty()) {
      settle(fut, TQ_ERR_NONE, m->values);
      delete m;
      return {};
    }
    for (size_t i = 0; i < keys.size(); i++) {
      tq_async_id id = 0;
      tq_error e = tq_async_get(a_, std::get<0>(keys[i]).c_str(), std::get<1>(keys[i]),
                                std::get<2>(keys[i]).c_str(), on_reply, &m->slots[i], &id);
      if (e != TQ_ERR_NONE) {
        // The accepted ones complete as cancelled; the rest never run.
        for (tq_async_id done : m->ids) tq_async_cancel(a_, done);
        // Takes off the requests that were never accepted. With 5 keys and a refusal at index 3,
        // left drops by 2 and the 3 accepted ones still bring it to zero through on_reply. This
        // also holds if cancelled replies have already run, since the refused ones kept left above
        // zero until now.
        m->left -= keys.size() - i;
        if (m->first_error_at == SIZE_MAX) {
          m->first_error = e;
          m->first_error_at = i;
        }
        // Reached when no reply is outstanding, for instance when the very first get was refused.
        // Otherwise m must live on, because the pending replies still point into its slots.
        if (m->left == 0) {
          settle(fut, e, py::none());
          delete m;
        }
        throw_code(e);
      }
      m->ids.push_back(id);
    }
    return m->ids;
  }

  tq_async_id watch(const std::string &table, uint32_t row, const std::string &field,
                    const py::object &cb) {
    check_open();
    Sink *s = new Sink{Sink::kWatch, this, cb};
    tq_async_id id = 0;
    tq_error e = tq_async_watch(a_, table.c_str(), row, field.c_str(), on_reply, s, &id);
    if (e != TQ_ERR_NONE) {
      delete s;
      throw_code(e);
    }
    // Recorded after acceptance. The set is for freeing leftovers and the map for finding a watch
    // by id; both hold the same pointer, and on_reply removes it from both before deleting it.
    watches_.insert(s);
    watch_ids_[id] = s;
    return id;
  }

  void unwatch(tq_async_id id) {
    if (!a_) return;
    auto it = watch_ids_.find(id);
    // Flagged before the library is told, so that the cancelled reply is recognised as the last
    // one even if it is delivered during tq_async_unwatch.
    if (it != watch_ids_.end()) it->second->unwatched = true;
    tq_async_unwatch(a_, id);
  }

  bool cancel(tq_async_id id) { return a_ && tq_async_cancel(a_, id) == TQ_ERR_NONE; }

  void on_notify(const py::object &cb) {
    check_open();
    // Stored before the callback is registered. None removes the registration, and
    // notify_trampoline also ignores a None it may still meet.
    notify_ = cb;
    tq_async_on_notify(a_, cb.is_none() ? nullptr : &AsyncHandle::notify_trampoline, this);
  }

  void on_state_change(const py::object &cb) { state_ = cb; }

 private:
  static void on_state(tq_async *, tq_async_state state, int reason, void *arg) {
    auto *self = static_cast<AsyncHandle *>(arg);
    // Updated before the callable runs, so code that reads connected from inside it sees the new
    // state.
    self->connected_ = state == TQ_ASYNC_CONNECTED;
    if (self->state_.is_none()) return;
    py::object cb = self->state_;
    try {
      cb(self->connected_, reason);
    } catch (py::error_already_set &e) {
      report_unraisable(e, cb);
    }
  }

  static void notify_trampoline(tq_async *, const char *table, uint32_t row, const char *field,
                                void *arg) {
    auto *self = static_cast<AsyncHandle *>(arg);
    // Holds a reference of its own, because the callable may call on_notify and replace notify_
    // while it is running.
    py::object cb = self->notify_;
    if (cb.is_none()) return;
    try {
      cb(text_object(reinterpret_cast<const uint8_t *>(table), std::strlen(table)), row,
         text_object(reinterpret_cast<const uint8_t *>(field), std::strlen(field)));
    } catch (py::error_already_set &e) {
      report_unraisable(e, cb);
    }
  }

  static void on_reply(tq_async *, const tq_async_reply *r, void *arg) {
    auto *s = static_cast<Sink *>(arg);
    try {
      switch (s->kind) {
        case Sink::kFuture: {
          // Takes ownership first, so the sink is freed even if converting the value or settling
          // the future throws.
          std::unique_ptr<Sink> gone(s);
          settle(s->target, r->status, reply_value(r));
          break;
        }
        case Sink::kMany: {
          Many *m = s->many;
          if (r->status == TQ_ERR_NONE)
            m->values[s->index] = reply_value(r);
          else if (s->index < m->first_error_at) {
            // Keeps the failure with the lowest index, not the earliest arrival. If index 4 fails
            // first and index 1 later, the error of 1 replaces it, and a failure at 3 after that
            // is ignored.
            m->first_error = r->status;
            m->first_error_at = s->index;
          }
          if (--m->left == 0) {
            // Frees the whole record, including the slot that s points to, so s must not be used
            // after this block.
            std::unique_ptr<Many> gone(m);
            if (m->first_error_at == SIZE_MAX)
              settle(m->future, TQ_ERR_NONE, m->values);
            else
              settle(m->future, m->first_error, py::none());
          }
          break;
        }
        case Sink::kWatch: {
          AsyncHandle *o = s->owner;
          // A watch ends when it was unwatched and this is its cancelled reply, when the handle is
          // closing, or when the connection is lost and will not be reopened. With reconnecting
          // on, a shutdown status is passed to the callable with last false and the sink stays.
          const bool last = (s->unwatched && r->status == TQ_ERR_CANCELLED) || o->closing_ ||
                            (!o->reconnect_ && r->status == TQ_ERR_SHUTDOWN);
          // Copied out because s may be deleted just below. The bookkeeping is finished before the
          // call, so the callable is free to start or end watches itself.
          py::object cb = s->target;
          if (last) {
            o->watches_.erase(s);
            o->watch_ids_.erase(r->id);
            delete s;
          }
          cb(static_cast<int>(r->status), reply_value(r), last);
          break;
        }
      }
    } catch (py::error_already_set &e) {
      // Python errors stop here; letting a C++ exception continue would carry it through the
      // library's own frames.
      report_unraisable(e, py::none());
    }
  }

  // Null once the handle is closed or has gone down for good; the public methods test it before
  // calling the library.
  tq_async *a_ = nullptr;
  bool in_process_ = false;
  bool closing_ = false;
  bool reconnect_ = false;
  bool connected_ = false;
  py::object notify_ = py::none();
  py::object state_ = py::none();
  std::unordered_set<Sink *> watches_;
  std::unordered_map<tq_async_id, Sink *> watch_ids_;
};

}  // namespace

PYBIND11_MODULE(_tq, m) {
  m.doc() = "libtq's blocking and event-loop clients; use the tq package, not this module.";
  // Imported while _tq itself is still being initialised, so tq._types has to load without needing
  // this module.
  py::module_ types = py::module_::import("tq._types");
  py::module_ ip = py::module_::import("ipaddress");
  g_refs = new Refs{types.attr("_error"), types.attr("MAC"), types.attr("FieldInfo"),
                    ip.attr("IPv4Address"), ip.attr("IPv6Address")};
  g_callbacks = new std::unordered_map<uint64_t, Callbacks>;
  // Python runs atexit functions before it tears the interpreter down, while library threads can
  // still take the GIL and finish their callbacks.
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_callbacks));

  m.attr("VERSION") = tq_version();
  m.def("error_string",
        [](int code) { return std::string(tq_error_string(static_cast<tq_error>(code))); });

  // The methods are bound without a GIL-releasing call guard, because they handle Python objects
  // before and after the library call and release the GIL themselves just around it.
  py::class_<Handle>(m, "Handle")
      .def(py::init<std::optional<std::string>, std::optional<std::string>>(),
           py::arg("path") = py::none(), py::arg("peer_user") = py::none())
      .def("close", &Handle::close)
      .def_property_readonly("closed", &Handle::closed)
      .def("info", &Handle::info_py)
      .def("info_byindex", &Handle::info_byindex)
      .def("get", &Handle::get)
      .def("get_typed", &Handle::get_typed, py::arg("table"), py::arg("row"), py::arg("field"),
           py::arg("type"), py::arg("unsigned") = false)
      .def("set", &Handle::set)
      .def("get_many", &Handle::get_many)
      .def("set_many", &Handle::set_many)
      .def("lock", &Handle::lock)
      .def("subscribe", &Handle::subscribe)
      .def("unsubscribe", &Handle::unsubscribe)
      .def("on_error", &Handle::on_error)
      .def("c_get_loop", &Handle::c_get_loop);

  py::class_<AsyncHandle>(m, "AsyncHandle")
      .def(py::init<std::optional<std::string>, double, double, double, uint32_t>(),
           py::arg("path"), py::arg("timeout"), py::arg("reconnect_min"), py::arg("reconnect_max"),
           py::arg("max_in_flight") = 0)
      .def("fileno", &AsyncHandle::fileno)
      .def("timeout_ms", &AsyncHandle::timeout_ms)
      .def_property_readonly("closed", &AsyncHandle::closed)
      .def_property_readonly("connected", &AsyncHandle::connected)
      .def("process", &AsyncHandle::process)
      .def("close", &AsyncHandle::close)
      .def("get", &AsyncHandle::get)
      .def("set", &AsyncHandle::set)
      .def("info", &AsyncHandle::info)
      .def("lock", &AsyncHandle::lock)
      .def("subscribe", &AsyncHandle::subscribe)
      .def("get_many", &AsyncHandle::get_many)
      .def("watch", &AsyncHandle::watch)
      .def("unwatch", &AsyncHandle::unwatch)
      .def("cancel", &AsyncHandle::cancel)
      .def("on_notify", &AsyncHandle::on_notify)
      .def("on_state_change", &AsyncHandle::on_state_change);
}
