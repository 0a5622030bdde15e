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
#include <tq_log.h>
#include <tq_open.h>
#include <tq_version.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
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
  py::object raise_error;  // tq._types._error(code, errno, table, row, field, path, detail)
  py::object invalid;      // tq._types.InvalidArgument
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

// --- arguments and errors -------------------------------------------------

// Where a failed call was: its table, row and field, or the socket path of
// a connection; what is not known stays empty.
struct Where {
  const char *table = nullptr;
  bool has_row = false;
  uint32_t row = 0;
  const char *field = nullptr;
  const char *path = nullptr;
};

py::object make_error(int code, int err, const Where &w) {
  auto text = [](const char *t) -> py::object {
    if (!t) return py::none();
    return text_object(reinterpret_cast<const uint8_t *>(t), std::strlen(t));
  };
  return g_refs->raise_error(code, err, text(w.table),
                             w.has_row ? py::object(py::int_(w.row)) : py::object(py::none()),
                             text(w.field), text(w.path));
}

[[noreturn]] void throw_error(int code, int err, const Where &w) {
  py::object exc = make_error(code, err, w);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// The lines the library reports on this thread while an opening call runs
// (log_line adds each to it): a refused socket path is told only there,
// and the exception names what the library said of it.
thread_local std::string *t_open_lines = nullptr;

// Runs an opening call (any callable), keeping the lines it reports on this
// thread; they reach the logger "tq" as well.
template <class F>
std::string keeping_lines(F &&open) {
  std::string lines;
  t_open_lines = &lines;
  open();
  t_open_lines = nullptr;
  while (!lines.empty() && lines.back() == '\n') lines.pop_back();
  return lines;
}

// Raises the refusal of a socket whose directories another user could
// change: ConnectionError, errno EPERM, for path, its message ending in
// what the library said (the directory, its owner and mode).
[[noreturn]] void throw_unsafe_path(const std::string &path, const std::string &lines) {
  const auto text = [](const std::string &t) {
    return text_object(reinterpret_cast<const uint8_t *>(t.data()), t.size());
  };
  const std::string unheard =  // no lines: they went to standard error
      "a directory on the way to it could be changed by another user (the line on standard "
      "error names it)";
  py::object why = text(lines.empty() ? unheard : lines);
  py::object exc = g_refs->raise_error(static_cast<int>(TQ_ERR_SHUTDOWN), EPERM, py::none(),
                                       py::none(), py::none(), text(path), why);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

[[noreturn]] void throw_invalid(const std::string &message) {
  py::object exc = g_refs->invalid(message);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

std::string type_of(const py::handle &v) {
  return py::str(py::type::of(v).attr("__name__"));
}

// A table or field name as it goes out: a str of 1 to 63 bytes of UTF-8
// without a NUL (the library would cut it at either), else
// tq.InvalidArgument before anything is sent.
std::string name_arg(const py::handle &v, const char *what) {
  if (!PyUnicode_Check(v.ptr()))
    throw py::type_error(std::string("the ") + what + " name must be a str, not " + type_of(v));
  Py_ssize_t n = 0;
  const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!s) throw py::error_already_set();
  const auto len = static_cast<size_t>(n);
  if (std::memchr(s, 0, len))
    throw_invalid(std::string(what) + " name " + std::string(py::repr(v)) +
                  " holds a NUL character");
  if (len > TQ_MAX_NAME_LEN)
    throw_invalid(std::string(what) + " name " + std::string(py::repr(v)) + " is " +
                  std::to_string(len) + " bytes long in UTF-8, over the " +
                  std::to_string(TQ_MAX_NAME_LEN) + " a name may have");
  return std::string(s, len);
}

// A row: an int from 0 to 2**32-1, else tq.InvalidArgument naming it.
uint32_t row_arg(const py::handle &v) {
  if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw py::type_error("the row must be an int, not " + type_of(v));
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || x < 0 || x > static_cast<long long>(UINT32_MAX))
    throw_invalid("row " + std::string(py::str(i)) + " is outside 0 to 4294967295");
  return static_cast<uint32_t>(x);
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
  bool error_reported = false;  // on_error runs once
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

// --- the library's diagnostics, to the logger "tq" --------------------------

// The library calls log_line on any of its threads, with its own locks
// maybe held, and wants it back at once: it only queues a copy of the line.
// The log thread takes the GIL and hands the lines to logging.getLogger("tq").
// A full queue drops lines, and the next delivery says how many.
struct LogLine {
  int32_t level;
  std::string text;
};
// All leaked on purpose: the log thread waits on them until the process
// ends, so they must have no destructor to run at exit.
std::mutex &g_log_m = *new std::mutex;
std::condition_variable &g_log_cv = *new std::condition_variable;
std::vector<LogLine> *g_log_queue = nullptr;  // under g_log_m
size_t g_log_dropped = 0;                     // under g_log_m
constexpr size_t kLogQueue = 256;

void log_line(void *, int32_t level, const char *text) {
  try {
    if (t_open_lines) t_open_lines->append(text);
    std::lock_guard<std::mutex> g(g_log_m);
    if (g_log_queue->size() >= kLogQueue) {
      g_log_dropped++;
      return;
    }
    g_log_queue->push_back(LogLine{level, text});
  } catch (...) {  // NOLINT(bugprone-empty-catch): no memory: the line is lost
    return;
  }
  g_log_cv.notify_one();
}

// logging's level of a diagnostic's (syslog's numbers).
int python_level(int32_t level) {
  if (level <= TQ_LOG_ERROR) return 40;    // logging.ERROR
  if (level == TQ_LOG_WARNING) return 30;  // logging.WARNING
  if (level <= TQ_LOG_INFO) return 20;     // logging.INFO
  return 10;                               // logging.DEBUG
}

// With the GIL: hands what is queued to the logger.
void deliver_log_lines() {
  std::vector<LogLine> lines;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(g_log_m);
    lines.swap(*g_log_queue);
    std::swap(dropped, g_log_dropped);
  }
  if (lines.empty() && dropped == 0) return;
  try {
    py::object logger = py::module_::import("logging").attr("getLogger")("tq");
    for (const LogLine &l : lines) logger.attr("log")(python_level(l.level), "%s", l.text);
    if (dropped)
      logger.attr("warning")("%d diagnostics of libtq were dropped (more came than were logged)",
                             dropped);
  } catch (py::error_already_set &e) {
    e.discard_as_unraisable("logging a diagnostic of libtq");
  }
}

void *log_thread(void *) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(g_log_m);
      g_log_cv.wait(lk, [] { return !g_log_queue->empty() || g_log_dropped != 0; });
    }
    if (g_finalizing.load()) return nullptr;
    with_gil(deliver_log_lines);
  }
}

// Routes the diagnostics to the logger, for the whole process, from a
// thread whose stack holds Python code (a handler may format and write).
// Without that thread they stay on standard error.
void start_logging() {
  g_log_queue = new std::vector<LogLine>;
  pthread_attr_t at;
  if (pthread_attr_init(&at) != 0) return;
  pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&at, 4u << 20);
  pthread_t t;
  if (pthread_create(&t, &at, log_thread, nullptr) == 0) tq_log_set(log_line, nullptr);
  pthread_attr_destroy(&at);
}

// At exit, while the interpreter still runs: no new callback starts, and
// those already on their way are let through (for at most 2 s).
void stop_callbacks() {
  tq_log_set(nullptr, nullptr);  // later diagnostics go to standard error
  deliver_log_lines();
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
    if (it == g_callbacks->end() || it->second.on_error.is_none() || it->second.error_reported)
      return;
    it->second.error_reported = true;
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

// Runs the on_error callback of handle id on a thread of its own, with a
// stack of the given size. Without a thread it does not run.
void start_error_thread(uint64_t id, uint32_t stack) {
  pthread_attr_t at;
  if (pthread_attr_init(&at) != 0) return;
  pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&at, std::max<size_t>(stack, PTHREAD_STACK_MIN));
  pthread_t t;
  void *(*start)(void *) = [](void *arg) -> void * {
    error_trampoline(arg);
    return nullptr;
  };
  pthread_create(&t, &at, start, as_arg(id));
  pthread_attr_destroy(&at);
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

// One request of a blocking call, filled in by its reply callback. The call
// owns it while it waits; once the call gave up (a signal, its deadline) the
// reply callback owns it and frees it. Never freed by unwinding: a thread
// that the interpreter ends while it waits leaves its requests to the
// handle, which may still complete them.
struct Pending {
  bool done = false;
  bool abandoned = false;
  tq_async_id id = 0;
  tq_error status = TQ_ERR_NONE;
  int32_t type = 0;
  uint32_t len = 0;     // of the value
  uint32_t length = 0;  // of the field, for field information
  uint8_t data[TQ_MAX_VALUE_LEN + 1] = {0};
  char name[TQ_MAX_NAME_LEN + 1] = {0};  // field information by number
};

// Runs under the handle's lock, from tq_async_process or tq_async_close.
void pending_reply(tq_async *, const tq_async_reply *r, void *arg) {
  auto *p = static_cast<Pending *>(arg);
  if (p->abandoned) {
    delete p;
    return;
  }
  p->status = r->status;
  p->type = r->value.type;
  p->len = r->value.len > TQ_MAX_VALUE_LEN ? TQ_MAX_VALUE_LEN : r->value.len;
  std::memcpy(p->data, r->value.data, p->len);
  p->data[p->len] = 0;
  if (r->op == TQ_ASYNC_FIELDINFO) {
    p->length = r->length;
    std::snprintf(p->name, sizeof p->name, "%s", r->field ? r->field : "");
  }
  p->done = true;
}

// A key of a call: the names checked and encoded once.
struct Key {
  std::string table;
  uint32_t row = 0;
  std::string field;
};

Key key_arg(const py::handle &table, const py::handle &row, const py::handle &field) {
  return Key{name_arg(table, "table"), row_arg(row), name_arg(field, "field")};
}

std::vector<Key> keys_arg(const py::handle &items, size_t width, const char *what) {
  std::vector<Key> keys;
  for (const py::handle &it : py::iter(items)) {
    if (!PyTuple_Check(it.ptr()) || static_cast<size_t>(PyTuple_GET_SIZE(it.ptr())) != width)
      throw py::type_error(std::string(what) + " takes " +
                           (width == 3 ? "(table, row, field)" : "(table, row, field, value)") +
                           " tuples");
    PyObject *t = it.ptr();
    keys.push_back(key_arg(PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1), PyTuple_GET_ITEM(t, 2)));
  }
  return keys;
}

// The stack size of the threads that run Python callbacks: the one Python
// gives its own threads (threading.stack_size()) when a program set one,
// else kPythonStack. A recursion through repr to Python's default limit
// (1000) needs about 512 KiB on x86-64; 4 MiB leaves room for the larger
// frames of sanitizer builds and for raised limits, and costs only the
// pages a thread touches.
constexpr uint32_t kPythonStack = 4u << 20;

uint32_t python_stack_size() {
  size_t set = py::module_::import("threading").attr("stack_size")().cast<size_t>();
  if (set == 0) return kPythonStack;
  return set > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(set);
}

// How long a blocking call waits at most before it looks for a signal.
constexpr auto kSlice = std::chrono::milliseconds(20);

double timeout_arg(const py::handle &t, double fallback) {
  if (t.is_none()) return fallback;
  const double s = py::cast<double>(t);
  if (!(s > 0) || s > 4e6) throw py::value_error("timeout must be above 0 (seconds)");
  return s;
}

// The blocking client. Requests go through an event-loop handle that the
// calling threads drive themselves: the one that finds no other driving
// polls the handle's descriptor, the GIL and the lock released, and runs
// tq_async_process; the others wait to be woken. Every waiter comes back
// every kSlice to run Python's signal handlers (KeyboardInterrupt) and to
// check its deadline; a call that gives up cancels its requests, whose late
// answers the library then drops. Subscriptions and on_error use a handle
// of tq.h (its threads run the callbacks), opened by the first of them.
class Handle {
 public:
  Handle(std::optional<std::string> path, std::optional<std::string> peer_user, double timeout_s,
         bool safe_path)
      : path_(path ? *path : TQ_DEFAULT_SOCKET_PATH),
        peer_user_(std::move(peer_user)),
        safe_path_(safe_path) {
    timeout_s_ = timeout_arg(py::float_(timeout_s), 10.0);
    stack_ = python_stack_size();
    tq_async_options o;
    tq_async_options_init(&o);
    o.path = path_.c_str();
    if (peer_user_) o.peer_user = peer_user_->c_str();
    o.timeout_ms = 86400000;  // the calls keep their own deadlines
    // The three opening calls of this module (here, blocking() and
    // AsyncHandle) check the socket's directories unless told not to.
    o.require_safe_path = safe_path_ ? 1 : 0;
    o.state_cb = &Handle::on_state;
    o.state_arg = this;
    tq_error err = TQ_ERR_NONE;
    int sys = 0;
    const std::string lines = keeping_lines([&] {
      without_gil([&] {
        errno = 0;
        a_ = tq_async_open(&o, &err);
        sys = errno;
      });
    });
    if (!a_) {
      if (safe_path_ && err == TQ_ERR_ERROR && sys == EPERM) throw_unsafe_path(path_, lines);
      Where w;
      w.path = path_.c_str();
      throw_error(err == TQ_ERR_NONE ? TQ_ERR_ERROR : err, sys, w);
    }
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

  void close() {
    tq_async *a = nullptr;
    tq_handle *h = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      if (closed_) return;
      closed_ = true;
      if (active_ == 0) {
        a = a_;
        a_ = nullptr;
        h = h_;
        h_ = nullptr;
      }
    }
    g_callbacks->erase(id_);
    finish(a, h);  // else the last call to leave closes them
  }
  bool closed() {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
  }
  double timeout() const { return timeout_s_; }

  // Counts a call in while it uses the handle; the last one out of a
  // closed handle closes it.
  class Use {
   public:
    explicit Use(Handle &hd) : hd_(hd) {
      std::lock_guard<std::mutex> g(hd_.m_);
      if (hd_.closed_) throw_code(TQ_ERR_SHUTDOWN);
      ++hd_.active_;
    }
    // NOLINTNEXTLINE(bugprone-exception-escape): a mutex lock that works
    ~Use() {
      tq_async *a = nullptr;
      tq_handle *h = nullptr;
      hd_.m_.lock();
      if (--hd_.active_ == 0 && hd_.closed_) {
        a = hd_.a_;
        hd_.a_ = nullptr;
        h = hd_.h_;
        hd_.h_ = nullptr;
      }
      hd_.m_.unlock();
      finish(a, h);  // with or without the GIL
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

   private:
    Handle &hd_;
  };

  // --- requests ---------------------------------------------------------

  // Queues the requests (submit(a, pending, i) for each, under the lock)
  // and waits for their replies with the GIL released. On return every
  // Pending is done and the caller's to free; on a timeout or a signal
  // handler's exception those not done are abandoned (cancelled, freed by
  // their callbacks), those done are freed here, and the exception is
  // thrown.
  template <typename Submit>
  void run(std::vector<Pending *> &ps, const std::vector<Key> &keys, bool has_row, double timeout_s,
           Submit &&submit) {
    size_t late = 0;
    Use u(*this);
    for (auto &p : ps) p = new Pending;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_s));
    enum { kDone, kTimeout, kSignal } outcome = kDone;
    PyThreadState *ts = PyEval_SaveThread();
    std::unique_lock<std::mutex> lk(m_);
    for (size_t i = 0; i < ps.size(); i++) {
      tq_error e = a_ ? submit(a_, ps[i], i) : TQ_ERR_SHUTDOWN;
      if (e != TQ_ERR_NONE) {
        ps[i]->status = e;  // not queued: no callback will come
        ps[i]->done = true;
      }
    }
    auto checked = std::chrono::steady_clock::now();
    for (;;) {
      bool all = true;
      for (Pending *p : ps) all = all && p->done;
      if (all) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        outcome = kTimeout;
        break;
      }
      if (now - checked >= kSlice) {
        lk.unlock();
        PyEval_RestoreThread(ts);
        if (PyErr_CheckSignals() != 0) {
          lk.lock();
          outcome = kSignal;
          break;
        }
        ts = PyEval_SaveThread();
        lk.lock();
        checked = std::chrono::steady_clock::now();
        continue;
      }
      const auto until = std::min(deadline, checked + kSlice);
      if (!driving_ && a_) {
        driving_ = true;
        struct pollfd pfd = {tq_async_fd(a_), POLLIN, 0};
        lk.unlock();
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
        poll(&pfd, 1, static_cast<int>((left + 999) / 1000));
        lk.lock();
        driving_ = false;
        if (tq_async_process(a_) < 0) {
          // Down for good (no reconnect): what is pending completes now,
          // with Shutdown; later calls find no handle.
          lost_ = true;
          tq_async_close(a_);
          a_ = nullptr;
          report_loss();
        }
        cv_.notify_all();
      } else {
        cv_.wait_until(lk, until);
      }
    }
    if (outcome != kDone) {
      while (late < ps.size() && ps[late]->done) late++;
      if (late == ps.size()) late = 0;
      for (Pending *&p : ps) {
        if (p->done) {
          delete p;
        } else {
          p->abandoned = true;
          tq_async_cancel(a_, p->id);  // a_ is there: close completes everything
        }
        p = nullptr;
      }
    }
    lk.unlock();
    if (outcome != kSignal) PyEval_RestoreThread(ts);
    if (outcome == kSignal) throw py::error_already_set();
    if (outcome == kTimeout) {
      Where w = where_of(&keys[late]);
      w.has_row = has_row;
      throw_error(TQ_ERR_TIMEOUT, 0, w);
    }
  }

  // Frees the requests of a run and throws the first failure among them,
  // in order, with its key.
  void finish_run(std::vector<Pending *> &ps, const std::vector<Key> &keys, bool has_row = true) {
    size_t bad = SIZE_MAX;
    tq_error e = TQ_ERR_NONE;
    for (size_t i = 0; i < ps.size(); i++) {
      if (bad == SIZE_MAX && ps[i]->status != TQ_ERR_NONE) {
        bad = i;
        e = ps[i]->status;
      }
      delete ps[i];
      ps[i] = nullptr;
    }
    if (bad == SIZE_MAX) return;
    Where w = where_of(&keys[bad]);
    w.has_row = has_row;
    fail(e, w);
  }

  [[noreturn]] void fail(tq_error e, Where w) {
    int sys = 0;
    bool lost;
    {
      std::lock_guard<std::mutex> g(m_);
      lost = lost_;
    }
    if (e == TQ_ERR_SHUTDOWN && lost) {
      w.path = path_.c_str();
      sys = lost_errno_ ? lost_errno_ : ECONNRESET;
    }
    throw_error(e, sys, w);
  }

  Where where_of(const Key *k) const {
    Where w;
    if (k) {
      w.table = k->table.c_str();
      w.has_row = true;
      w.row = k->row;
      w.field = k->field.empty() ? nullptr : k->field.c_str();
    }
    return w;
  }

  Info info_of(const Key &k, const Pending &p) {
    Info i;
    i.type = p.type;
    i.length = p.length;
    i.enums.assign(reinterpret_cast<const char *>(p.data),
                   strnlen(reinterpret_cast<const char *>(p.data), p.len));
    i.name = k.field;
    return i;
  }

  // Field information of every key not cached yet, asked all at once.
  void cache_infos(const std::vector<Key> &keys, double timeout_s) {
    std::vector<Key> want;
    std::unordered_set<std::string> seen;
    for (const Key &k : keys) {
      std::string ck = k.table + '\0' + k.field;
      if (cache_.count(ck) || !seen.insert(ck).second) continue;
      want.push_back(k);
    }
    if (want.empty()) return;
    std::vector<Pending *> ps(want.size());
    run(ps, want, true, timeout_s, [&](tq_async *a, Pending *p, size_t i) {
      return tq_async_fieldinfo(a, want[i].table.c_str(), want[i].row, want[i].field.c_str(),
                                pending_reply, p, &p->id);
    });
    for (size_t i = 0; i < want.size(); i++)
      if (ps[i]->status == TQ_ERR_NONE)
        cache_.emplace(want[i].table + '\0' + want[i].field, info_of(want[i], *ps[i]));
    finish_run(ps, want);
  }

  const Info &info_cached(const Key &k, double timeout_s) {
    auto it = cache_.find(k.table + '\0' + k.field);
    if (it != cache_.end()) return it->second;
    cache_infos({k}, timeout_s);
    return cache_.at(k.table + '\0' + k.field);
  }

  py::object info_py(const py::handle &table, const py::handle &row, const py::handle &field,
                     const py::handle &timeout) {
    Key k = key_arg(table, row, field);
    return info_object(info_cached(k, timeout_arg(timeout, timeout_s_)));
  }

  py::object info_byindex(const py::handle &table, const py::handle &row, int number,
                          const py::handle &timeout) {
    std::vector<Key> keys{Key{name_arg(table, "table"), row_arg(row), ""}};
    std::vector<Pending *> ps(1);
    run(ps, keys, true, timeout_arg(timeout, timeout_s_), [&](tq_async *a, Pending *p, size_t) {
      return tq_async_fieldinfo_byindex(a, keys[0].table.c_str(), keys[0].row, number,
                                        pending_reply, p, &p->id);
    });
    Info i;
    if (ps[0]->status == TQ_ERR_NONE) {
      i = info_of(keys[0], *ps[0]);
      i.name = ps[0]->name;
    }
    finish_run(ps, keys);
    return info_object(i);
  }

  // One get: type is the TQ_TYPE_* the call wants (-1: whatever the field
  // holds), unsigned reads an int as unsigned.
  py::object get_typed(const py::handle &table, const py::handle &row, const py::handle &field,
                       int32_t type, bool is_unsigned, const py::handle &timeout) {
    if (type < -1 || type > TQ_TYPE_IPV6) throw_code(TQ_ERR_INVALID);
    std::vector<Key> keys{key_arg(table, row, field)};
    std::vector<Pending *> ps(1);
    run(ps, keys, true, timeout_arg(timeout, timeout_s_), [&](tq_async *a, Pending *p, size_t) {
      return tq_async_get(a, keys[0].table.c_str(), keys[0].row, keys[0].field.c_str(),
                          pending_reply, p, &p->id);
    });
    Pending &p = *ps[0];
    if (p.status == TQ_ERR_NONE && type >= 0 && p.type != type) p.status = TQ_ERR_TYPE;
    py::object out;
    if (p.status == TQ_ERR_NONE) {
      if (p.type == TQ_TYPE_INT && is_unsigned) {
        uint32_t v;
        std::memcpy(&v, p.data, 4);
        out = py::int_(v);
      } else {
        out = value_object(p.type, p.data, p.len);
      }
    }
    finish_run(ps, keys);
    return out;
  }

  void set(const py::handle &table, const py::handle &row, const py::handle &field,
           const py::handle &value, const py::handle &timeout) {
    const double t = timeout_arg(timeout, timeout_s_);
    std::vector<Key> keys{key_arg(table, row, field)};
    Encoded e = encode(info_cached(keys[0], t), value);
    if (e.len > TQ_MAX_VALUE_LEN) fail(TQ_ERR_TOO_LONG, where_of(&keys[0]));
    auto v = std::make_unique<tq_async_value>();
    fill_async_value(e, v.get());
    std::vector<Pending *> ps(1);
    run(ps, keys, true, t, [&](tq_async *a, Pending *p, size_t) {
      return tq_async_set(a, keys[0].table.c_str(), keys[0].row, keys[0].field.c_str(), v.get(),
                          pending_reply, p, &p->id);
    });
    finish_run(ps, keys);
  }

  py::list get_many(const py::handle &items, const py::handle &timeout) {
    std::vector<Key> keys = keys_arg(items, 3, "get_many");
    py::list out;
    if (keys.empty()) return out;
    std::vector<Pending *> ps(keys.size());
    run(ps, keys, true, timeout_arg(timeout, timeout_s_), [&](tq_async *a, Pending *p, size_t i) {
      return tq_async_get(a, keys[i].table.c_str(), keys[i].row, keys[i].field.c_str(),
                          pending_reply, p, &p->id);
    });
    bool ok = true;
    for (Pending *p : ps) ok = ok && p->status == TQ_ERR_NONE;
    if (ok)
      for (Pending *p : ps) out.append(value_object(p->type, p->data, p->len));
    finish_run(ps, keys);
    return out;
  }

  void set_many(const py::handle &items, const py::handle &timeout) {
    const double t = timeout_arg(timeout, timeout_s_);
    std::vector<py::object> values;
    std::vector<Key> keys = keys_arg(items, 4, "set_many");
    for (const py::handle &it : py::iter(items))
      values.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(it.ptr(), 3)));
    if (values.size() != keys.size()) throw py::value_error("set_many: the items changed");
    if (keys.empty()) return;
    cache_infos(keys, t);
    std::vector<tq_async_value> enc(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
      Encoded e = encode(cache_.at(keys[i].table + '\0' + keys[i].field), values[i]);
      if (e.len > TQ_MAX_VALUE_LEN) fail(TQ_ERR_TOO_LONG, where_of(&keys[i]));
      fill_async_value(e, &enc[i]);
    }
    std::vector<Pending *> ps(keys.size());
    run(ps, keys, true, t, [&](tq_async *a, Pending *p, size_t i) {
      return tq_async_set(a, keys[i].table.c_str(), keys[i].row, keys[i].field.c_str(), &enc[i],
                          pending_reply, p, &p->id);
    });
    finish_run(ps, keys);
  }

  void lock(const py::handle &table, bool on, const py::handle &timeout) {
    std::vector<Key> keys{Key{name_arg(table, "table"), 0, ""}};
    std::vector<Pending *> ps(1);
    run(ps, keys, false, timeout_arg(timeout, timeout_s_), [&](tq_async *a, Pending *p, size_t) {
      return on ? tq_async_lock(a, keys[0].table.c_str(), pending_reply, p, &p->id)
                : tq_async_unlock(a, keys[0].table.c_str(), pending_reply, p, &p->id);
    });
    finish_run(ps, keys, false);
  }

  // --- subscriptions and on_error (the handle of tq.h) --------------------

  // The handle of tq.h, opened by the first call that needs it, with
  // threads whose stacks hold Python code.
  tq_handle *blocking() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (h_) return h_;
    }
    tq_open_options o;
    tq_open_options_init(&o);
    o.path = path_.c_str();
    if (peer_user_) o.peer_user = peer_user_->c_str();
    o.worker_stack_size = o.callback_stack_size = stack_;
    o.require_safe_path = safe_path_ ? 1 : 0;
    tq_open_status st;
    std::memset(&st, 0, sizeof st);
    tq_handle *h = nullptr;
    const std::string lines = keeping_lines([&] { without_gil([&] { h = tq_open(&o, &st); }); });
    if (!h) {
      if (st.outcome == TQ_OPEN_UNSAFE_PATH) throw_unsafe_path(path_, lines);
      Where w;
      w.path = path_.c_str();
      throw_error(st.error == TQ_ERR_NONE ? TQ_ERR_ERROR : st.error, st.sys_errno, w);
    }
    std::lock_guard<std::mutex> g(m_);
    if (h_) {
      destroy_handle(h);  // another thread opened one first
    } else {
      h_ = h;
    }
    return h_;
  }

  void subscribe(const py::handle &table_arg, const py::object &cb) {
    std::string table = name_arg(table_arg, "table");
    Use u(*this);
    tq_handle *h = blocking();
    Callbacks &c = (*g_callbacks)[id_];
    py::str key(table);
    if (!cb_installed_) {
      tq_error e;
      without_gil([&] { e = tq_subscribe_cb(h, subscriber_trampoline, as_arg(id_)); });
      if (e != TQ_ERR_NONE) throw_code(e);
      cb_installed_ = true;
    }
    c.subscribers[key] = cb;
    tq_error e;
    without_gil([&] { e = tq_subscribe(h, table.c_str(), 1); });
    if (e != TQ_ERR_NONE) {
      auto it = g_callbacks->find(id_);
      if (it != g_callbacks->end() && it->second.subscribers.contains(key))
        PyDict_DelItem(it->second.subscribers.ptr(), key.ptr());
      Where w;
      w.table = table.c_str();
      throw_error(e, 0, w);
    }
  }

  void unsubscribe(const py::handle &table_arg) {
    std::string table = name_arg(table_arg, "table");
    Use u(*this);
    tq_handle *h = blocking();
    tq_error e;
    without_gil([&] { e = tq_subscribe(h, table.c_str(), 0); });
    auto it = g_callbacks->find(id_);
    py::str key(table);
    if (it != g_callbacks->end() && it->second.subscribers.contains(key))
      PyDict_DelItem(it->second.subscribers.ptr(), key.ptr());
    if (e != TQ_ERR_NONE) {
      Where w;
      w.table = table.c_str();
      throw_error(e, 0, w);
    }
  }

  void on_error(const py::object &cb) {
    Use u(*this);
    tq_handle *h = blocking();
    (*g_callbacks)[id_].on_error = cb;
    {
      std::lock_guard<std::mutex> g(m_);
      error_cb_ = !cb.is_none();
      if (error_cb_ && lost_) report_loss();
    }
    tq_error e;
    without_gil([&] {
      e = cb.is_none() ? tq_error_cb(h, nullptr, nullptr)
                       : tq_error_cb(h, error_trampoline, as_arg(id_));
    });
    if (e != TQ_ERR_NONE) throw_code(e);
  }

  // Benchmark helper: n gets of the C blocking client (tq_get_int) in a C++
  // loop, the GIL released; returns the seconds they took.
  double c_get_loop(const std::string &table, uint32_t row, const std::string &field, int n) {
    Use u(*this);
    tq_handle *h = blocking();
    tq_error e = TQ_ERR_NONE;
    std::chrono::steady_clock::duration took{};
    without_gil([&] {
      int32_t v = 0;
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n && e == TQ_ERR_NONE; i++)
        e = tq_get_int(h, table.c_str(), row, field.c_str(), &v);
      took = std::chrono::steady_clock::now() - t0;
    });
    if (e != TQ_ERR_NONE) throw_code(e);
    return std::chrono::duration<double>(took).count();
  }

 private:
  static void finish(tq_async *a, tq_handle *h) {
    tq_async_close(a);  // completes what is left (abandoned requests)
    destroy_handle(h);
  }

  // Runs from tq_async_process, under the lock.
  static void on_state(tq_async *, tq_async_state state, int reason, void *arg) {
    auto *self = static_cast<Handle *>(arg);
    if (state == TQ_ASYNC_DISCONNECTED) self->lost_errno_ = reason;
  }

  // Under the lock: the connection of the requests is gone; on_error, when
  // set, runs (once, whichever connection is lost first) on a thread of its
  // own.
  void report_loss() {
    if (!error_cb_ || loss_reported_) return;
    loss_reported_ = true;
    start_error_thread(id_, stack_);
  }

  std::string path_;
  std::optional<std::string> peer_user_;
  bool safe_path_;  // require_safe_path of both connections
  double timeout_s_ = 10.0;
  uint32_t stack_ = kPythonStack;  // of the threads that run callbacks
  std::mutex m_;
  std::condition_variable cv_;
  tq_async *a_ = nullptr;   // under m_
  tq_handle *h_ = nullptr;  // under m_; opened by blocking()
  bool driving_ = false;    // a call polls a_'s descriptor
  bool lost_ = false;       // a_ went down with its connection
  int lost_errno_ = 0;
  bool closed_ = false;
  bool error_cb_ = false;
  bool loss_reported_ = false;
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

struct Many {
  py::object future;
  py::list values;
  size_t left = 0;
  int first_error = 0;
  size_t first_error_at = SIZE_MAX;
  py::object error;  // the exception of the first failure, in list order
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

void settle(const py::object &fut, int status, const py::object &value,
            const tq_async_reply *r = nullptr, const char *path = nullptr) {
  if (fut.attr("done")().cast<bool>()) return;  // cancelled or timed out meanwhile
  if (status == TQ_ERR_NONE) {
    fut.attr("set_result")(value);
    return;
  }
  Where w;
  if (r) {
    w.table = r->table && *r->table ? r->table : nullptr;
    w.has_row = r->op != TQ_ASYNC_LOCK && r->op != TQ_ASYNC_UNLOCK && r->op != TQ_ASYNC_SUBSCRIBE &&
                r->op != TQ_ASYNC_UNSUBSCRIBE;
    w.row = r->row;
    w.field = w.has_row && r->field && *r->field ? r->field : nullptr;
  }
  w.path = path;
  fut.attr("set_exception")(make_error(status, path ? ECONNRESET : 0, w));
}

class AsyncHandle {
 public:
  AsyncHandle(std::optional<std::string> path, double timeout_s, double reconnect_min_s,
              double reconnect_max_s, uint32_t max_in_flight, bool safe_path) {
    tq_async_options o;
    tq_async_options_init(&o);
    path_ = path ? *path : TQ_DEFAULT_SOCKET_PATH;
    o.path = path_.c_str();
    if (!(timeout_s > 0) || timeout_s > 4e6) throw py::value_error("timeout must be above 0");
    o.timeout_ms = static_cast<uint32_t>(std::ceil(timeout_s * 1000));
    if (reconnect_min_s < 0 || reconnect_max_s < reconnect_min_s || reconnect_max_s > 4e6)
      throw py::value_error("reconnect takes (min, max) seconds with 0 < min <= max");
    o.reconnect_min_ms = static_cast<uint32_t>(std::ceil(reconnect_min_s * 1000));
    o.reconnect_max_ms = static_cast<uint32_t>(std::ceil(reconnect_max_s * 1000));
    if (max_in_flight) o.max_in_flight = max_in_flight;
    o.require_safe_path = safe_path ? 1 : 0;
    o.state_cb = &AsyncHandle::on_state;
    o.state_arg = this;
    reconnect_ = o.reconnect_min_ms != 0;
    tq_error err = TQ_ERR_NONE;
    int sys = 0;
    const std::string lines = keeping_lines([&] {
      errno = 0;
      a_ = tq_async_open(&o, &err);
      sys = errno;
    });
    if (!a_) {
      if (safe_path && err == TQ_ERR_ERROR && sys == EPERM) throw_unsafe_path(path_, lines);
      Where w;
      w.path = path_.c_str();
      throw_error(err, sys, w);
    }
  }
  ~AsyncHandle() {
    close();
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

  tq_async_id get(const py::handle &table_arg, const py::handle &row_arg_,
                  const py::handle &field_arg, const py::object &fut) {
    const Key k = key_arg(table_arg, row_arg_, field_arg);
    const std::string &table = k.table, &field = k.field;
    const uint32_t row = k.row;
    check_open();
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    return queued(tq_async_get(a_, table.c_str(), row, field.c_str(), on_reply, s, &id), id, s);
  }

  tq_async_id set(const py::handle &table_arg, const py::handle &row_arg_,
                  const py::handle &field_arg, int32_t type, const std::string &enums,
                  const py::handle &value, const py::object &fut) {
    const Key k = key_arg(table_arg, row_arg_, field_arg);
    const std::string &table = k.table, &field = k.field;
    const uint32_t row = k.row;
    check_open();
    Info i;
    i.type = type;
    i.enums = enums;
    Encoded e = encode(i, value);
    if (e.len > TQ_MAX_VALUE_LEN) throw_code(TQ_ERR_TOO_LONG);
    tq_async_value v;
    fill_async_value(e, &v);
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    return queued(tq_async_set(a_, table.c_str(), row, field.c_str(), &v, on_reply, s, &id), id, s);
  }

  tq_async_id info(const py::handle &table_arg, const py::handle &row_arg_,
                   const py::handle &field_arg, const py::object &fut) {
    const Key k = key_arg(table_arg, row_arg_, field_arg);
    const std::string &table = k.table, &field = k.field;
    const uint32_t row = k.row;
    check_open();
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    return queued(tq_async_fieldinfo(a_, table.c_str(), row, field.c_str(), on_reply, s, &id), id,
                  s);
  }

  tq_async_id lock(const py::handle &table_arg, bool on, const py::object &fut) {
    const std::string table = name_arg(table_arg, "table");
    check_open();
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    tq_error e = on ? tq_async_lock(a_, table.c_str(), on_reply, s, &id)
                    : tq_async_unlock(a_, table.c_str(), on_reply, s, &id);
    return queued(e, id, s);
  }

  tq_async_id subscribe(const py::handle &table_arg, bool on, const py::object &fut) {
    const std::string table = name_arg(table_arg, "table");
    check_open();
    Sink *s = new Sink{Sink::kFuture, this, fut};
    tq_async_id id = 0;
    return queued(tq_async_subscribe(a_, table.c_str(), on ? 1 : 0, on_reply, s, &id), id, s);
  }

  // Many gets behind one future: its result is the list of values, or the
  // error of the first get (in list order) that failed. Returns the ids.
  std::vector<tq_async_id> get_many(const py::handle &items, const py::object &fut) {
    const std::vector<Key> keys = keys_arg(items, 3, "get_many");
    check_open();
    auto *m = new Many;
    m->future = fut;
    m->left = keys.size();
    m->slots.resize(keys.size(), Sink{Sink::kMany, this, py::none()});
    for (size_t i = 0; i < keys.size(); i++) {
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
      tq_error e = tq_async_get(a_, keys[i].table.c_str(), keys[i].row, keys[i].field.c_str(),
                                on_reply, &m->slots[i], &id);
      if (e != TQ_ERR_NONE) {
        // The accepted ones complete as cancelled; the rest never run.
        for (tq_async_id done : m->ids) tq_async_cancel(a_, done);
        m->left -= keys.size() - i;
        if (m->first_error_at == SIZE_MAX) {
          m->first_error = e;
          m->first_error_at = i;
        }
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

  tq_async_id watch(const py::handle &table_arg, const py::handle &row_arg_,
                    const py::handle &field_arg, const py::object &cb) {
    const Key k = key_arg(table_arg, row_arg_, field_arg);
    const std::string &table = k.table, &field = k.field;
    const uint32_t row = k.row;
    check_open();
    Sink *s = new Sink{Sink::kWatch, this, cb};
    tq_async_id id = 0;
    tq_error e = tq_async_watch(a_, table.c_str(), row, field.c_str(), on_reply, s, &id);
    if (e != TQ_ERR_NONE) {
      delete s;
      throw_code(e);
    }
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

  // The socket path when a Shutdown comes from a lost connection (not a
  // close): the exception is then ConnectionError.
  const char *lost_path(int status) const {
    return status == TQ_ERR_SHUTDOWN && !closing_ && lost_ ? path_.c_str() : nullptr;
  }

 private:
  static void on_state(tq_async *, tq_async_state state, int reason, void *arg) {
    auto *self = static_cast<AsyncHandle *>(arg);
    self->connected_ = state == TQ_ASYNC_CONNECTED;
    self->lost_ = state == TQ_ASYNC_DISCONNECTED;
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
          std::unique_ptr<Sink> gone(s);
          settle(s->target, r->status, reply_value(r), r, s->owner->lost_path(r->status));
          break;
        }
        case Sink::kMany: {
          Many *m = s->many;
          if (r->status == TQ_ERR_NONE) {
            m->values[s->index] = reply_value(r);
          } else if (s->index < m->first_error_at) {
            m->first_error = r->status;
            m->first_error_at = s->index;
            m->error = make_error(r->status, 0, Where{r->table, true, r->row, r->field, nullptr});
            if (const char *lost = s->owner->lost_path(r->status))
              m->error =
                  make_error(r->status, ECONNRESET, Where{r->table, true, r->row, r->field, lost});
          }
          if (--m->left == 0) {
            std::unique_ptr<Many> gone(m);
            if (m->first_error_at == SIZE_MAX)
              settle(m->future, TQ_ERR_NONE, m->values);
            else if (!m->future.attr("done")().cast<bool>())
              m->future.attr("set_exception")(m->error);
          }
          break;
        }
        case Sink::kWatch: {
          AsyncHandle *o = s->owner;
          const bool last = (s->unwatched && r->status == TQ_ERR_CANCELLED) || o->closing_ ||
                            (!o->reconnect_ && r->status == TQ_ERR_SHUTDOWN);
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
      report_unraisable(e, py::none());
    }
  }

  tq_async *a_ = nullptr;
  bool in_process_ = false;
  bool closing_ = false;
  bool reconnect_ = false;
  bool connected_ = false;
  bool lost_ = false;
  std::string path_;
  py::object notify_ = py::none();
  py::object state_ = py::none();
  std::unordered_set<Sink *> watches_;
  std::unordered_map<tq_async_id, Sink *> watch_ids_;
};

}  // namespace

PYBIND11_MODULE(_tq, m) {
  m.doc() = "libtq's blocking and event-loop clients; use the tq package, not this module.";
  py::module_ types = py::module_::import("tq._types");
  py::module_ ip = py::module_::import("ipaddress");
  g_refs = new Refs{types.attr("_error"),    types.attr("InvalidArgument"), types.attr("MAC"),
                    types.attr("FieldInfo"), ip.attr("IPv4Address"),        ip.attr("IPv6Address")};
  g_callbacks = new std::unordered_map<uint64_t, Callbacks>;
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_callbacks));
  start_logging();

  m.attr("VERSION") = tq_version_string();
  m.def("error_string",
        [](int code) { return std::string(tq_error_string(static_cast<tq_error>(code))); });

  const auto none = py::none();
  py::class_<Handle>(m, "Handle")
      .def(py::init<std::optional<std::string>, std::optional<std::string>, double, bool>(),
           py::arg("path") = py::none(), py::arg("peer_user") = py::none(),
           py::arg("timeout") = 10.0, py::arg("safe_path") = true)
      .def("close", &Handle::close)
      .def_property_readonly("closed", &Handle::closed)
      .def_property_readonly("timeout", &Handle::timeout)
      .def("info", &Handle::info_py, py::arg("table"), py::arg("row"), py::arg("field"),
           py::arg("timeout") = none)
      .def("info_byindex", &Handle::info_byindex, py::arg("table"), py::arg("row"),
           py::arg("number"), py::arg("timeout") = none)
      .def("get_typed", &Handle::get_typed, py::arg("table"), py::arg("row"), py::arg("field"),
           py::arg("type") = -1, py::arg("unsigned") = false, py::arg("timeout") = none)
      .def("set", &Handle::set, py::arg("table"), py::arg("row"), py::arg("field"),
           py::arg("value"), py::arg("timeout") = none)
      .def("get_many", &Handle::get_many, py::arg("items"), py::arg("timeout") = none)
      .def("set_many", &Handle::set_many, py::arg("items"), py::arg("timeout") = none)
      .def("lock", &Handle::lock, py::arg("table"), py::arg("on"), py::arg("timeout") = none)
      .def("subscribe", &Handle::subscribe)
      .def("unsubscribe", &Handle::unsubscribe)
      .def("on_error", &Handle::on_error)
      .def("c_get_loop", &Handle::c_get_loop);

  py::class_<AsyncHandle>(m, "AsyncHandle")
      .def(py::init<std::optional<std::string>, double, double, double, uint32_t, bool>(),
           py::arg("path"), py::arg("timeout"), py::arg("reconnect_min"), py::arg("reconnect_max"),
           py::arg("max_in_flight") = 0, py::arg("safe_path") = true)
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
