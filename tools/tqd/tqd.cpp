// tqd - reference configuration store daemon.
//
// Keeps tables of typed fields in memory (and with --data in an SQLite file,
// when built with SQLite)
// and serves them to libtq clients on an AF_UNIX sequenced-packet socket, so
// that applications can be developed and tested away from the device. Options to delay, drop and
// cut answers let an application exercise its error paths.

#include <tq.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef TQD_HAVE_SQLITE
#include "database.h"
#endif
#include "acl.h"
#include "activation.h"
#include "files.h"
#include "store.h"
#include "tqd.h"

namespace {

const char kUsage[] =
    "usage: tqd [OPTIONS]\n"
    "\n"
#ifdef TQD_HAVE_SQLITE
    "Reference configuration store daemon: serves tables of typed fields, kept in\n"
    "memory (and with --data in a file), to libtq clients on an AF_UNIX\n"
    "sequenced-packet socket.\n"
#else
    "Reference configuration store daemon: serves tables of typed fields, kept in\n"
    "memory, to libtq clients on an AF_UNIX sequenced-packet socket.\n"
#endif
    "\n"
    "Options:\n"
    "  --socket PATH     socket to listen on (default " TQ_DEFAULT_SOCKET_PATH
    "); missing\n"
    "                    directories are created with mode 0755 (0750 with\n"
    "                    --socket-group); a lock file PATH.lock keeps a second\n"
    "                    daemon off the same path. Every directory on the way must\n"
    "                    be owned by root or tqd's user and writable only by its\n"
    "                    owner, unless sticky and root's, or tqd refuses to start.\n"
    "                    A listening socket passed by the service manager\n"
    "                    (LISTEN_FDS) is served instead; PATH then only names it\n"
    "  --socket-mode MODE  octal mode of the socket (default 0660): who may connect\n"
    "  --socket-group GROUP  group of the socket and of the directories tqd\n"
    "                    creates (by name or number)\n"
    "  --acl FILE        serve only what the JSON rules in FILE allow each user and\n"
    "                    group (see docs/tqd.md); without it everyone who can\n"
    "                    connect may do everything. FILE must be a regular file\n"
    "                    of root or tqd's user, writable only by its owner\n"
    "  --print-acl       print the rules of --acl FILE as understood (users and\n"
    "                    groups as numbers) on standard output and exit\n"
    "  --schema FILE     serve the tables described by the JSON file FILE instead\n"
    "                    of the built-in sample schema\n"
#ifdef TQD_HAVE_SQLITE
    "  --data FILE       keep the values in the SQLite file FILE (created when\n"
    "                    missing, mode 0600), so that they survive a restart; an\n"
    "                    existing FILE (and its journals) must be tqd's user's\n"
    "                    alone: a regular file, one link, mode 0600, in a\n"
    "                    directory only its owner writes. An answer to a set\n"
    "                    leaves only once the value is stored. On a full disk tqd\n"
    "                    still starts\n"
    "                    and serves the stored values; sets fail until there is\n"
    "                    space again\n"
    "  --sync MODE       how hard --data stores: full (default: survives a power\n"
    "                    cut), normal (survives a crash of tqd), off (for tests)\n"
    "  --stats           at a clean exit print \"tqd: commits=N sets=M\" on standard\n"
    "                    output (commits of --data, sets answered with success)\n"
#else
    "  --stats           at a clean exit print \"tqd: commits=N sets=M\" on standard\n"
    "                    output (commits: 0 in this tqd, built without a data file;\n"
    "                    sets answered with success)\n"
#endif
    "  --print-schema    print the schema (the built-in one, or FILE's) as JSON on\n"
    "                    standard output and exit\n"
    "  --delay-ms N      answer every request N milliseconds late (the request takes\n"
    "                    effect at once; other clients are not held up)\n"
    "  --drop-every N    leave every Nth request of each connection unanswered (the\n"
    "                    request still takes effect; only its answer is lost)\n"
    "  --close-after N   close each connection once its Nth request is answered\n"
    "  --queue-limit N   answers queued for one client that does not read before it\n"
    "                    is dropped (default 1024, at least 1); notifications wait\n"
    "                    too, one per field at most, and never drop a client\n"
    "  --max-clients N   connections served at once (default 1024, at least 1);\n"
    "                    root and tqd's own user may make 32 more. tqd raises its\n"
    "                    descriptor limit to the hard limit, and serves fewer\n"
    "                    when N does not fit in it\n"
    "  --max-clients-per-user N  connections of one user at once (default 64, at\n"
    "                    least 1); root and tqd's own user are not limited so\n"
    "  --lock-idle-ms N  release a table lock whose holder has sent nothing and\n"
    "                    read nothing for N milliseconds, with a line (default 0:\n"
    "                    kept while the connection lasts)\n"
    "  --backlog N       connections waiting to be accepted (default 1024, at least\n"
    "                    1; the system caps it at net.core.somaxconn)\n"
    "  --help            this text\n"
    "  --version         the versions of tqd and of the libtq it runs with\n"
    "\n"
    "Options take their value as the next argument or after '=' (--delay-ms=50).\n"
    "SIGINT, SIGTERM and SIGHUP (and every other signal that would end it, but\n"
    "SIGKILL and those of a fault) end the daemon cleanly and remove the socket.\n"
    "\n"
    "Schema format (JSON):\n"
    "  {\"tables\": [\n"
    "    {\"name\": \"net\", \"rows\": 4, \"fields\": [\n"
    "      {\"name\": \"mtu\", \"type\": \"int\", \"init\": 1500},\n"
    "      {\"name\": \"hostname\", \"type\": \"ascii\", \"max\": 32, \"init\": [\"a\", \"b\", "
    "\"c\", "
    "\"d\"]},\n"
    "      {\"name\": \"mode\", \"type\": \"enum\", \"values\": [\"off\", \"dhcp\"], \"init\": "
    "\"off\"}]}]}\n"
    "  table: \"name\" (1-63 printable ASCII characters), \"rows\" (1-65536, default 1;\n"
    "         rows are numbered from 0), \"fields\" (at most 256; a field's number is\n"
    "         its position in the list, from 0)\n"
    "  field: \"name\", \"type\", and optionally \"max\", \"values\", \"init\"\n"
    "  types: bool, int (32-bit, signed or unsigned), int64, float, ascii (printable\n"
    "         ASCII), string (UTF-8), enum, mac, ipv4, ipv6\n"
    "  max:   longest value of an ascii or string field, 0-256 (default 64)\n"
    "  values: the values of an enum: printable ASCII without commas; joined by\n"
    "         commas they make at most 256 bytes. Field information about an enum\n"
    "         carries this comma-separated list (no trailing NUL) and its length.\n"
    "  init:  initial value of every row, or a list with one value per row: true or\n"
    "         false, a number, or a text (mac, ipv4 and ipv6 in their usual text\n"
    "         forms). Defaults: zero, the empty text, an enum's first value.\n"
    "\n"
    "Without --schema the built-in sample is served (see --print-schema): table\n"
    "\"net\" (rows 0-3, a field of every type) and table \"sys\" (one row).\n";

// Parses a decimal count for the option named opt. On failure it prints the message itself and
// leaves out unchanged, so callers just return 2. Zero is accepted; an option that can't take it
// must check for that afterwards.
bool parse_count(const char *opt, const char *text, uint32_t &out) {
  char *end = nullptr;
  // strtoull sets errno on overflow but doesn't clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // Refuses empty text, trailing characters ("5ms"), overflow and anything above 2147483647. The
  // minus sign needs its own test because strtoull accepts it: "-0" would otherwise pass as 0.
  if (!*text || *end || errno || text[0] == '-' || v > 0x7fffffffULL) {
    std::fprintf(stderr, "tqd: %s needs a number from 0 to 2147483647, not \"%s\"\n", opt, text);
    return false;
  }
  // Loses nothing, as v is at most 0x7fffffff here.
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  tqd::Options opt;
  opt.socket_path = TQ_DEFAULT_SOCKET_PATH;
  std::string schema_file;
  bool print_schema = false;
  bool print_acl = false;
  std::string acl_file;

  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const bool takes_value = arg == "--socket" || arg == "--schema" || arg == "--data" ||
                             arg == "--sync" || arg == "--delay-ms" || arg == "--drop-every" ||
                             arg == "--close-after" || arg == "--queue-limit" ||
                             arg == "--backlog" || arg == "--socket-mode" ||
                             arg == "--socket-group" || arg == "--acl" || arg == "--max-clients" ||
                             arg == "--max-clients-per-user" || arg == "--lock-idle-ms";
    if (takes_value && !has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tqd: %s needs a value\n", arg.c_str());
        return 2;
      }
      value = argv[++i];
    } else if (!takes_value && has_value) {
      std::fprintf(stderr, "tqd: %s takes no value\n", arg.c_str());
      return 2;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("tqd %s\n", TQ_VERSION_STRING);
      if (std::strcmp(tq_version_string(), TQ_VERSION_STRING) != 0)
        std::printf("libtq %s\n", tq_version_string());
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (arg == "--print-schema") {
      print_schema = true;
    } else if (arg == "--print-acl") {
      print_acl = true;
    } else if (arg == "--socket-mode") {
      if (!tqd::parse_socket_mode(value, opt.socket_mode)) return 2;
    } else if (arg == "--socket-group") {
      if (!tqd::parse_socket_group(value, opt.socket_gid)) return 2;
      opt.has_socket_group = true;
    } else if (arg == "--acl") {
      if (value.empty()) {
        std::fprintf(stderr, "tqd: --acl needs a file\n");
        return 2;
      }
      acl_file = value;
    } else if (arg == "--socket") {
      if (value.empty()) {
        std::fprintf(stderr, "tqd: --socket needs a path\n");
        return 2;
      }
      opt.socket_path = value;
    } else if (arg == "--schema") {
      if (value.empty()) {
        std::fprintf(stderr, "tqd: --schema needs a file\n");
        return 2;
      }
      schema_file = value;
    } else if (arg == "--data") {
      if (value.empty()) {
        std::fprintf(stderr, "tqd: --data needs a file\n");
        return 2;
      }
      opt.data_path = value;
    } else if (arg == "--sync") {
      if (value != "full" && value != "normal" && value != "off") {
        std::fprintf(stderr, "tqd: --sync takes full, normal or off, not \"%s\"\n", value.c_str());
        return 2;
      }
      opt.sync = value;
    } else if (arg == "--stats") {
      opt.stats = true;
    } else if (arg == "--delay-ms") {
      if (!parse_count("--delay-ms", value.c_str(), opt.delay_ms)) return 2;
    } else if (arg == "--drop-every") {
      if (!parse_count("--drop-every", value.c_str(), opt.drop_every)) return 2;
    } else if (arg == "--close-after") {
      if (!parse_count("--close-after", value.c_str(), opt.close_after)) return 2;
    } else if (arg == "--lock-idle-ms") {
      if (!parse_count("--lock-idle-ms", value.c_str(), opt.lock_idle_ms)) return 2;
    } else if (arg == "--queue-limit" || arg == "--backlog" || arg == "--max-clients" ||
               arg == "--max-clients-per-user") {
      uint32_t &out = arg == "--backlog"       ? opt.backlog
                      : arg == "--max-clients" ? opt.max_clients
                      : arg == "--queue-limit" ? opt.queue_limit
                                               : opt.max_clients_per_user;
      if (!parse_count(arg.c_str(), value.c_str(), out)) return 2;
      if (out == 0) {
        std::fprintf(stderr, "tqd: %s needs a number from 1 to 2147483647, not \"%s\"\n",
                     arg.c_str(), value.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "tqd: unknown option \"%s\" (try --help)\n", argv[i]);
      return 2;
    }
  }

  tqd::Acl acl;
  if (!acl_file.empty()) {
    std::string error;
    if (!acl.load(acl_file, error)) {
      std::fprintf(stderr, "tqd: %s\n", error.c_str());
      return 1;
    }
    opt.acl = &acl;
  }
  if (print_acl) {
    if (acl_file.empty()) {
      std::fprintf(stderr, "tqd: --print-acl needs --acl FILE\n");
      return 2;
    }
    std::fputs(acl.to_json().c_str(), stdout);
    return 0;
  }

  tqd::Schema schema;
  if (schema_file.empty()) {
    schema = tqd::builtin_schema();
  } else {
    std::string error;
    if (!tqd::load_schema_file(schema_file, schema, error)) {
      std::fprintf(stderr, "tqd: %s\n", error.c_str());
      return 1;
    }
  }
  if (print_schema) {
    std::fputs(tqd::schema_to_json(schema).c_str(), stdout);
    return 0;
  }
  // A socket passed by the service manager, or one tqd binds itself.
  const int passed = tqd::passed_socket();
  if (passed == -2) return 1;
  tqd::SocketPlace place;
  tqd::SocketPlace *where = passed >= 0 ? nullptr : &place;
  if (where != nullptr &&
      (!tqd::check_socket_path(opt.socket_path) || !tqd::prepare_socket(opt, place)))
    return 1;
  // A write past the file size limit fails (the data file's commit, its
  // set-up at start) instead of ending tqd.
  signal(SIGXFSZ, SIG_IGN);
  tqd::Store store(schema);
  if (opt.data_path.empty()) return tqd::serve(store, nullptr, opt, where, passed);
#ifdef TQD_HAVE_SQLITE
  tqd::Database db;
  std::string error;
  std::vector<std::string> notes;
  // Checked and held open while the database opens it by name, then
  // checked to be the same file.
  tqd::Fd data_dir;
  std::string data_name;
  const tqd::Fd data_fd = tqd::prepare_data_file(opt, data_dir, data_name);
  if (!data_fd.ok()) return 1;
  const bool ok = db.open(opt.data_path, opt.sync, error) && db.load(store, notes, error);
  for (const std::string &note : notes) std::fprintf(stderr, "tqd: %s\n", note.c_str());
  if (!ok) {
    std::fprintf(stderr, "tqd: %s\n", error.c_str());
    return 1;
  }
  if (!tqd::same_data_file(opt, data_dir, data_name, data_fd)) return 1;
  return tqd::serve(store, &db, opt, where, passed);
#else
  std::fprintf(stderr, "tqd: --data: this tqd was built without SQLite\n");
  return 2;
#endif
}
