// tqctl end to end: the built tool against a tqd started on a private
// socket, with the sample tables that tqd serves by default.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tq.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "support/listener.h"
#include "support/wait.h"
#include "tqd_process.h"

namespace {

// Runs the built tool as a child process with its output sent to files, then compares exit status
// and text with what is expected. The fixture's shared daemon serves most tests, a daemon of the
// test's own serves those that need special options or a shutdown, and an in-process fake serves
// those that control when answers come. Values set in the shared daemon outlive a test, so tests
// set what they later read. Reading a file that does not exist yet gives empty text, which lets
// the polling helpers start before the child has created its output.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts argv with standard output and error sent to files.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
  // The child leaves this block through execv or _exit. _exit skips the test program's exit
  // handlers and does not flush the stdio buffers copied by fork, which would otherwise print
  // pending test output twice.
  pid_t pid = fork();
  if (pid == 0) {
    // O_TRUNC empties a path that an earlier run used, but only once the child gets here. Until
    // then a reader still sees the old text, so a caller that polls a file for a message needs a
    // fresh name.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 here and 127 after a failed execv lie outside the statuses 0 to 4 that the tests expect
    // from the tool, so a broken setup shows up as a mismatch of its own kind.
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    // Under ThreadSanitizer a process whose library threads are still
    // winding down would otherwise sleep a second at exit.
    const char *tsan = getenv("TSAN_OPTIONS");
    // The setting is appended, so options already in the environment stay in force:
    // "halt_on_error=1" becomes "halt_on_error=1 atexit_sleep_ms=0".
    std::string opts = std::string(tsan ? tsan : "") + " atexit_sleep_ms=0";
    setenv("TSAN_OPTIONS", opts.c_str(), 1);
    // execv wants an array of char pointers ended by a null pointer. The pointers refer to the
    // strings in argv, which stay in place until the exec; the const_cast only satisfies the
    // signature, as execv does not change the strings.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a usable path to the program.
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits up to timeout for pid; -1 if it is still running (then killed).
// The exit status of pid, or 128 + the signal that ended it (then
// *signaled, when given, is set); -1 when it did not end in time.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30),
              bool *signaled = nullptr) {
  int status = 0;
  if (!tqtest::wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; }, timeout)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  if (signaled != nullptr) *signaled = WIFSIGNALED(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the whole file again at each poll and returns false at the timeout. Text written before
// the call counts too, so waiting for a second copy of the same line needs wait_for_count.
bool wait_for_text(const std::string &file, const std::string &text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return tqtest::wait_until([&] { return slurp(file).find(text) != std::string::npos; }, timeout);
}

// status follows wait_exit: the exit code, 128 plus a signal number, or -1 for a child that had to
// be killed at the timeout.
struct Result {
  int status;
  std::string out, err;
};

// One tqd on a private socket for the whole suite.
class TqctlTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The assertions here return from this function
  // at the first failure, so later members may still be unset when TearDownTestSuite runs.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tqctl-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tqd_ = new tqtest::TqdProcess();
    ASSERT_TRUE(tqd_->ready()) << tqd_->errors();
    sock_ = tqd_->path();
  }
  // tqd_ is still null if setup failed at the directory, and deleting null does nothing. The
  // daemon goes before the directory, so no process of the suite's own is left running when the
  // files are removed.
  static void TearDownTestSuite() {
    delete tqd_;
    tqd_ = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }

  // Runs the tool to its end and returns status and both outputs. The shared socket goes in front
  // of args; pass with_socket as false when the test places --socket itself or wants a command
  // without one.
  static Result tqctl(std::vector<std::string> args, bool with_socket = true) {
    static int n = 0;
    // The two declarators are evaluated in order, so err uses the number that out has just
    // incremented to: the first run writes out1 and err1. Fresh numbers keep the files of
    // successive runs apart.
    std::string out = dir_ + "/out" + std::to_string(++n), err = dir_ + "/err" + std::to_string(n);
    std::vector<std::string> argv = {TQCTL_BIN};
    if (with_socket) argv.insert(argv.end(), {"--socket", sock_});
    argv.insert(argv.end(), args.begin(), args.end());
    int status = wait_exit(spawn(argv, out, err));
    return {status, slurp(out), slurp(err)};
  }
  // Returns standard output as printed, with its newline, and drops the status. A field that could
  // not be read therefore comes back as the "<error: ...>" line and not as an empty string.
  static std::string get(const std::string &table, const std::string &row,
                         const std::string &field) {
    return tqctl({"get", table, row, field}).out;
  }

  // Static because googletest builds a new fixture object for each test, while the directory and
  // the daemon have to last for the whole suite.
  static std::string dir_, sock_;
  static tqtest::TqdProcess *tqd_;
};

std::string TqctlTest::dir_, TqctlTest::sock_;
tqtest::TqdProcess *TqctlTest::tqd_ = nullptr;

// ---- set and get ------------------------------------------------------------

struct RoundTrip {
  // printed is what get shows for input, without the newline that the test adds.
  const char *field, *input, *printed;
};

TEST_F(TqctlTest, SetThenGetPrintsTheNaturalForm) {
  // The cases overwrite one another in row 1, so they rely on the set just before each get. Some
  // inputs change on the way: 16777217 is 2^24 + 1, which a float cannot hold, so it comes back as
  // 16777216, and the leading zero of 010 in an IPv4 address is dropped, not read as octal.
  const RoundTrip cases[] = {
      {"enabled", "true", "true"},
      {"enabled", "0", "false"},
      {"enabled", "1", "true"},
      {"mtu", "1500", "1500"},
      {"mtu", "-2147483648", "-2147483648"},
      {"mtu", "4294967295", "-1"},  // INT is printed signed
      {"rx_bytes", "-9223372036854775808", "-9223372036854775808"},
      {"rx_bytes", "9223372036854775807", "9223372036854775807"},
      {"hostname", "box-1 ~", "box-1 ~"},
      {"descr", "h\xc3\xa9llo \xe2\x82\xac", "h\xc3\xa9llo \xe2\x82\xac"},
      {"mode", "static", "static"},
      {"mac", "00-1A-2b-3c-4D-5e", "00:1a:2b:3c:4d:5e"},
      {"mac", "0:1:2:3:4:5", "00:01:02:03:04:05"},
      {"gain", "0.1", "0.1"},
      {"gain", "-2.5e10", "-2.5e+10"},
      {"gain", "3", "3"},
      // floats: the shortest text that reads back as the same value
      {"gain", "0.3", "0.3"},
      {"gain", "16777217", "16777216"},
      {"gain", "1e-45", "1e-45"},
      {"gain", "3.4028235e38", "3.4028235e+38"},
      {"gain", "-inf", "-inf"},
      {"ipv4", "010.1.2.255", "10.1.2.255"},
      {"ipv6", "2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"ipv6", "::ffff:1.2.3.4", "::ffff:1.2.3.4"},
  };
  for (const RoundTrip &c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.input);
    // Set and get are two processes with a connection each, so the text compared below has been
    // through the daemon and cannot be something the tool remembered. A plain set prints nothing
    // on success.
    Result s = tqctl({"set", "net", "1", c.field, c.input});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "");
    Result g = tqctl({"get", "net", "1", c.field});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.out, std::string(c.printed) + "\n");
  }
}

// input is text that the type of field must refuse; both are looked for in the error message.
struct BadValue {
  const char *field, *input;
};

TEST_F(TqctlTest, ValueThatDoesNotParseIsRefusedBeforeSending) {
  // Several inputs sit one step past a limit that the round trip test shows to be accepted. mtu
  // takes -2147483648 to 4294967295, so -2147483649 and 4294967296 are refused. The same accented
  // letter is fine in descr but not in hostname, and a lone \xc3 is the start of a two-byte UTF-8
  // character without its second byte.
  const BadValue cases[] = {
      {"enabled", "yes"},
      {"enabled", "TRUE"},
      {"mtu", "4294967296"},
      {"mtu", "-2147483649"},
      {"mtu", "12x"},
      {"mtu", ""},
      {"mtu", "0x10"},
      {"rx_bytes", "9223372036854775808"},
      {"gain", "fast"},
      {"gain", "1e39"},
      {"gain", "1.5 "},
      {"hostname", "tab\there"},
      {"hostname", "caf\xc3\xa9"},
      {"descr", "\xff"},
      {"descr", "\xc3"},
      {"mac", "001a2b3c4d5e"},
      {"mac", "00:1a:2b:3c:4d"},
      {"ipv4", "1.2.3.4 "},
      {"ipv4", "256.1.1.1"},
      {"ipv6", "1::2::3"},
      {"ipv6", "1.2.3.4"},
  };
  for (const BadValue &c : cases) {
    SCOPED_TRACE(std::string(c.field) + " \"" + c.input + "\"");
    // The value is read before and after the attempt, so a refused set that changed the field all
    // the same is noticed. This works whatever earlier tests left in row 3.
    std::string before = get("net", "3", c.field);
    ASSERT_FALSE(before.empty());
    Result r = tqctl({"set", "net", "3", c.field, c.input});
    // Status 2 marks an error the tool finds in its own arguments; a refusal by the store gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.field), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("\"") + c.input + "\""), std::string::npos) << r.err;
    EXPECT_EQ(get("net", "3", c.field), before);
  }
  // The loop above looks only for the field name and the quoted input. This one case pins the full
  // wording, including the type in parentheses.
  Result r = tqctl({"set", "net", "3", "mtu", "big"});
  EXPECT_EQ(r.err, "tqctl: field mtu (int): invalid value \"big\"\n");
}

// Also used by the test of tables without fields, where err is a notice that comes with status 0.
struct StoreError {
  std::vector<std::string> args;
  std::string err;  // all of standard error
};

// Each refusal says what was wrong: which of table, row and field the store
// lacks, the values an enumeration takes, the length a text may have.
TEST_F(TqctlTest, StoreRefusalSaysWhatWasWrong) {
  // When row and field are both missing, the row is reported: "get net 4 nosuchfield" names row 4.
  // The length cases show the limits in the message, 33 bytes against the 32 of hostname and 300
  // against the 64 of descr. A describe without a row names row 0 in its error, because that is
  // its default.
  const StoreError cases[] = {
      {{"get", "nosuchtable", "0", "mtu"},
       "tqctl: get nosuchtable 0 mtu: Item not found: no table nosuchtable\n"},
      {{"get", "net", "0", "nosuchfield"},
       "tqctl: get net 0 nosuchfield: Item not found: table net has no field nosuchfield\n"},
      {{"get", "net", "4000", "mtu"},
       "tqctl: get net 4000 mtu: Item not found: table net has no row 4000\n"},
      {{"get", "net", "4", "nosuchfield"},
       "tqctl: get net 4 nosuchfield: Item not found: table net has no row 4\n"},
      {{"set", "net", "0", "nosuchfield", "1"},
       "tqctl: set net 0 nosuchfield: Item not found: table net has no field nosuchfield\n"},
      {{"set", "sys", "1", "name", "x"},
       "tqctl: set sys 1 name: Item not found: table sys has no row 1\n"},
      {{"set", "net", "0", "mode", "bogus"},
       "tqctl: set net 0 mode: Incompatible value encoding: \"bogus\" is not one of off, dhcp, "
       "static\n"},
      {{"set", "sys", "0", "loglevel", "Info"},
       "tqctl: set sys 0 loglevel: Incompatible value encoding: \"Info\" is not one of error, "
       "warning, info, debug\n"},
      {{"set", "net", "0", "hostname", std::string(33, 'h')},
       "tqctl: set net 0 hostname: Value too long: 33 bytes; field hostname holds at most 32\n"},
      {{"set", "net", "0", "descr", std::string(300, 'x')},
       "tqctl: set net 0 descr: Value too long: 300 bytes; field descr holds at most 64\n"},
      {{"info", "net", "0", "nosuchfield"},
       "tqctl: info net 0 nosuchfield: Item not found: table net has no field nosuchfield\n"},
      {{"info", "net", "0", "#200"},
       "tqctl: info net 0 #200: Item not found: table net has no field #200\n"},
      {{"info", "net", "9", "#0"},
       "tqctl: info net 9 #0: Item not found: table net has no row 9\n"},
      {{"info", "nosuchtable", "0", "#0"},
       "tqctl: info nosuchtable 0 #0: Item not found: no table nosuchtable\n"},
      {{"describe", "nosuchtable"},
       "tqctl: describe nosuchtable 0: Item not found: no table nosuchtable\n"},
      {{"describe", "net", "9"}, "tqctl: describe net 9: Item not found: table net has no row 9\n"},
      {{"lock", "nosuchtable"}, "tqctl: lock nosuchtable: Item not found: no table nosuchtable\n"},
      {{"unlock", "nosuchtable"},
       "tqctl: unlock nosuchtable: Item not found: no table nosuchtable\n"},
      {{"watch", "net", "nosuchtable"},
       "tqctl: watch nosuchtable: Item not found: no table nosuchtable\n"},
  };
  for (const StoreError &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = tqctl(c.args);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error has to match. For "watch net nosuchtable" this also shows that
    // the tool gives up without first announcing that it watches net.
    EXPECT_EQ(r.err, c.err);
    // A get keeps a line for the field it could not read.
    EXPECT_EQ(r.out, c.args[0] == "get" ? "<error: Item not found>\n" : "");
  }
}

// A table without fields is described by an empty list, which is not the
// error of a table that does not exist.
TEST(TqctlSchema, TableWithoutFields) {
  // A plain TEST has no fixture, so this one makes its own directory and daemon; the shared daemon
  // serves the sample tables and not this schema.
  char tmpl[] = "/tmp/tqctl-schema.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, schema = dir + "/schema.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file. The daemon started next therefore finds the complete schema.
  std::ofstream(schema) << R"({"tables": [{"name": "empty", "rows": 2, "fields": []},
    {"name": "one", "rows": 1, "fields": [{"name": "x", "type": "int", "init": 0}]}]})";
  tqtest::TqdProcess d({"--schema", schema});
  ASSERT_TRUE(d.ready()) << d.errors();
  // Reuses one pair of output files. That works because the runs follow one another, and each
  // result is read into memory before the next spawn truncates the files.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {TQCTL_BIN, "--socket", d.path()});
    const std::string out = dir + "/out", err = dir + "/err";
    int status = wait_exit(spawn(args, out, err));
    return Result{status, slurp(out), slurp(err)};
  };
  const StoreError cases[] = {
      {{"describe", "empty"}, "tqctl: describe empty 0: table empty has no fields\n"},
      {{"--json", "describe", "empty", "1"},
       "tqctl: describe empty 1: table empty has no fields\n"},
  };
  for (const StoreError &c : cases) {
    Result r = run(c.args);
    // An empty description is a success: the notice goes to standard error and standard output
    // stays empty, with or without --json.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  Result missing = run({"describe", "none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tqctl: describe none 0: Item not found: no table none\n");
  Result get = run({"get", "empty", "0", "x"});
  EXPECT_EQ(get.status, 1);
  // For a table with no fields at all the message says so, where a table with other fields would
  // get "has no field x".
  EXPECT_EQ(get.err, "tqctl: get empty 0 x: Item not found: table empty has no fields\n");
  Result one = run({"describe", "one"});
  EXPECT_EQ(one.status, 0);
  // The columns are number, name, type and length, separated by tabs. A type that is not an
  // enumeration has no fifth column.
  EXPECT_EQ(one.out, "0\tx\tint\t4\n");
  // The daemon is stopped before its directory is deleted, while it can still reach its own files.
  d.stop(SIGTERM);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
}

TEST_F(TqctlTest, NoDaemonExitsThreeWithTheReason) {
  // A socket file that nobody listens on, as a daemon that died leaves it.
  const std::string stale = dir_ + "/stale";
  ASSERT_TRUE(tqtest::make_stale_socket(stale));
  // The two paths fail differently in connect: a missing file gives ENOENT, and a socket file
  // without a listener gives ECONNREFUSED. The tool has to pass on the system's text for either.
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/nothing-here", "No such file or directory"},
      {stale, "Connection refused"},
  };
  for (const auto &[path, reason] : cases) {
    for (const char *cmd : {"get", "describe", "watch"}) {
      SCOPED_TRACE(std::string(cmd) + " " + path);
      std::vector<std::string> args = {"--socket", path, cmd, "net"};
      // describe and watch are complete with a table name. get also needs a row and a field, or it
      // would end as a usage error with status 2 and this test would not reach the connection.
      if (std::string(cmd) == "get") args.insert(args.end(), {"0", "mtu"});
      Result r = tqctl(args, false);
      EXPECT_EQ(r.status, 3);
      std::string want = "tqctl: cannot connect to the store at ";
      want.append(path).append(": ").append(reason).append("\n");
      EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    }
  }
}

// Names the wire would cut are a usage error, found before connecting (the
// socket here does not exist, and no connect is tried).
TEST_F(TqctlTest, RequirePeerTalksOnlyToThatUser) {
  // The shared daemon was started by this test process and runs as the same user, so that user's
  // name and number must both be accepted. The number one higher stands for a different user.
  const passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string other = std::to_string(getuid() + 1);
  // Kept to show at the end that the set of "x" refused in the cases below did not reach the
  // store.
  const std::string before = get("sys", "0", "name");
  // err is searched for as a part of standard error, not compared with all of it. The cases put
  // the option before and after the command. A daemon run by the wrong user gives status 3, while
  // a name without an account or a missing USER is a usage error with status 2.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *err;  // in standard error
  } cases[] = {
      {{"--require-peer", me->pw_name, "get", "sys", "0", "name"}, 0, ""},
      {{"get", "sys", "0", "name", "--require-peer", std::to_string(getuid())}, 0, ""},
      {{"--require-peer", other, "get", "sys", "0", "name"}, 3, "does not run as "},
      {{"--require-peer", other, "set", "sys", "0", "name", "x"}, 3, "does not run as "},
      {{"--require-peer", other, "dump", "sys"}, 3, "does not run as "},
      {{"--require-peer", "no-such-user-tq", "get", "sys", "0", "name"}, 2, "no user"},
      {{"--require-peer"}, 2, "needs a USER"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = tqctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(get("sys", "0", "name"), before) << "the refused set sent nothing";
}

TEST_F(TqctlTest, OverlongNamesAreRefusedBeforeConnecting) {
  // The two lengths lie on either side of the limit. 64 characters are tried as table and as field
  // name and must be refused by the tool; 63 must reach the store, which answers that it has no
  // such table.
  const std::string name64(64, 'n'), name63(63, 'n');
  const std::vector<std::string> cases[] = {
      {"get", name64, "0", "mtu"},
      {"get", "net", "0", name64},
      {"set", name64, "0", "mtu", "1"},
      {"set", "net", "0", name64, "1"},
      {"info", name64, "0", "#0"},
      {"info", "net", "0", name64},
      {"describe", name64},
      {"lock", name64},
      {"unlock", name64},
      {"watch", "net", name64},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    // Nothing listens at this path, so a tool that connected before checking the names would end
    // with status 3 and a message containing "connect", both of which are ruled out below.
    std::vector<std::string> argv = {"--socket", dir_ + "/nothing-here"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = tqctl(argv, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(" name longer than 63 characters: " + name64 + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("connect"), std::string::npos) << r.err;
  }
  // 63 characters go out whole, and the store has no such table.
  Result r = tqctl({"get", name63, "0", "mtu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tqctl: get " + name63 + " 0 mtu: Item not found: no table " + name63 + "\n");
}

// Options may stand anywhere; words that merely start with '-' are
// arguments; after "--" everything is.
TEST_F(TqctlTest, OptionsAnywhereOnTheLine) {
  // Sets a known value first, because row 3 of the shared daemon is also used by other tests.
  ASSERT_EQ(tqctl({"set", "net", "3", "mtu", "1280"}).status, 0);
  const std::string json = R"({"table":"net","row":3,"field":"mtu","type":"int","value":1280})"
                           "\n";
  // These lines carry --socket themselves, at different places and in both spellings, so they are
  // run without the one that tqctl() adds. The output must be the same for all of them.
  const std::vector<std::string> same[] = {
      {"--json", "--socket", sock_, "get", "net", "3", "mtu"},
      {"get", "--json", "net", "3", "mtu", "--socket", sock_},
      {"get", "net", "3", "mtu", "--json", "--socket=" + sock_},
      {"--socket", sock_, "get", "net", "--json", "3", "mtu"},
  };
  for (const auto &args : same) {
    Result r = tqctl(args, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, json);
  }
  struct {
    std::vector<std::string> set;
    const char *field, *printed;
  } values[] = {
      {{"set", "net", "3", "mtu", "-5"}, "mtu", "-5"},
      {{"set", "net", "3", "gain", "-inf", "--json"}, "gain", "-inf"},
      {{"set", "net", "3", "descr", "--", "--not-an-option"}, "descr", "--not-an-option"},
      {{"set", "--", "net", "3", "descr", "-h"}, "descr", "-h"},
      {{"set", "net", "3", "descr", "-"}, "descr", "-"},
      // After the command word, -h and --help are values, not the help.
      {{"set", "net", "3", "descr", "-h"}, "descr", "-h"},
      {{"set", "net", "3", "descr", "--help"}, "descr", "--help"},
  };
  for (const auto &v : values) {
    SCOPED_TRACE(v.printed);
    // tqctl() puts --socket ahead of these words, so it is still read as an option where the words
    // themselves contain "--" or a help word after the command.
    Result s = tqctl(v.set);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(get("net", "3", v.field), std::string(v.printed) + "\n");
  }
  // The first case is the value that was accepted above after "--", now without it. The others are
  // options that lack their argument, have a bad one, or do not apply to the command given.
  const std::pair<std::vector<std::string>, const char *> bad[] = {
      {{"set", "net", "3", "descr", "--not-an-option"},
       "unknown option --not-an-option (a value that starts with -- goes after --)"},
      {{"get", "net", "3", "mtu", "--socket"}, "--socket needs a PATH"},
      {{"get", "net", "3", "mtu", "--count", "2"}, "--count applies to watch only"},
      {{"watch", "net", "--count"}, "--count needs a number"},
      {{"watch", "net", "--count=x"}, "--count takes a number of at least 1"},
  };
  for (const auto &[args, text] : bad) {
    SCOPED_TRACE(text);
    Result r = tqctl(args);
    EXPECT_EQ(r.status, 2);
    // With the prefix and the newline in the searched text, the message has to end its line
    // exactly there, while further lines may follow it.
    EXPECT_NE(r.err.find(std::string("tqctl: ") + text + "\n"), std::string::npos) << r.err;
  }
}

TEST_F(TqctlTest, UsageErrorsExitTwo) {
  // Rows end at 4294967295, so 4294967296, which is 2^32, is refused here. Field number #256 is
  // one past what a byte holds and is refused too, whereas #200 in the store refusal test gets as
  // far as the daemon and gives status 1. In "watch --count net" the word net is taken as the
  // count, which leaves no valid number.
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"--bogus", "get", "net", "0", "mtu"},
      {"get", "net", "0"},
      {"set", "net", "0", "mtu", "1", "extra"},
      {"get", "net", "x", "mtu"},
      {"get", "net", "-1", "mtu"},
      {"get", "net", "4294967296", "mtu"},
      {"set", "net", "0", "mtu"},
      {"info", "net", "0", "#256"},
      {"info", "net", "0", "#x"},
      {"describe"},
      {"describe", "net", "0", "1"},
      {"lock"},
      {"unlock", "a", "b"},
      {"watch"},
      {"watch", "--count", "0", "net"},
      {"watch", "--count", "net"},
      // An empty name would address field number 0 (or no table).
      {"get", "net", "0", ""},
      {"get", "net", "0", "mtu", ""},
      {"get", "", "0", "mtu"},
      {"set", "net", "0", "", "1"},
      {"info", "net", "0", ""},
      {"describe", ""},
      {"lock", ""},
      {"watch", ""},
      {"load", "--dry-run"},
      {"get", "net", "0", "mtu", "--dry-run"},
      {"get", "net", "0", "mtu", "--keep-going"},
  };
  for (const auto &args : cases) {
    std::string joined;
    for (const auto &a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    Result r = tqctl(args);
    EXPECT_EQ(r.status, 2);
    // A usage error leaves standard output empty, so a script that reads it cannot mistake the
    // message for data.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tqctl: "), std::string::npos);
  }
}

TEST_F(TqctlTest, HelpDocumentsEveryCommand) {
  // Run without a socket option, since asking for help should not depend on a daemon.
  Result r = tqctl({"--help"}, false);
  EXPECT_EQ(r.status, 0);
  for (const char *word :
       {"get TABLE ROW FIELD", "set TABLE ROW FIELD VALUE", "info ", "describe ", "lock TABLE",
        "unlock TABLE", "watch [--count N]", "--json", "--socket PATH", "Exit status"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// Several fields of one get: one line each, in the order asked; a field
// that cannot be read is reported, keeps its line with a marker, and the
// others are still printed.
TEST_F(TqctlTest, GetOfSeveralFieldsPrintsEachInOrder) {
  ASSERT_EQ(tqctl({"set", "net", "2", "mtu", "1492"}).status, 0);
  ASSERT_EQ(tqctl({"set", "net", "2", "hostname", "many"}).status, 0);
  ASSERT_EQ(tqctl({"set", "net", "2", "mode", "static"}).status, 0);
  // mtu is asked for twice and has to be printed twice. Duplicates are not merged, so line n of
  // the output belongs to the nth field asked for.
  Result all = tqctl({"get", "net", "2", "mode", "mtu", "hostname", "mtu"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "static\n1492\nmany\n1492\n");
  Result some = tqctl({"get", "net", "2", "mtu", "nosuchfield", "hostname"});
  EXPECT_EQ(some.status, 1);
  // The marker holds the place of the failed field, so hostname is still on the third line. The
  // exit status is 1 although two of the three fields were read.
  EXPECT_EQ(some.out, "1492\n<error: Item not found>\nmany\n");
  EXPECT_EQ(some.err,
            "tqctl: get net 2 nosuchfield: Item not found: table net has no field nosuchfield\n");
}

// A daemon that closes the connection after six answers, with the last
// requests of a get still unread: the fields answered before the close are
// printed, the others reported, and the exit status says that not all were
// read.
TEST_F(TqctlTest, GetPrintsTheFieldsAnsweredBeforeTheDaemonClosed) {
  // A get sends two requests per field, one for the field information and one for the value. Six
  // answers therefore cover three fields, and the fourth one asked for below is cut off.
  tqtest::TqdProcess closing({"--close-after", "6"});
  ASSERT_TRUE(closing.ready()) << closing.errors();
  // Sends the fixture's helper to the closing daemon instead of the shared one, hence the false
  // for the socket.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", closing.path()});
    return tqctl(args, false);
  };
  // Each set is a connection of its own, well below six requests.
  ASSERT_EQ(run({"set", "net", "0", "mtu", "1400"}).status, 0);
  ASSERT_EQ(run({"set", "net", "0", "hostname", "before-close"}).status, 0);
  ASSERT_EQ(run({"set", "net", "0", "mode", "static"}).status, 0);
  // Several rounds, because the moment of the close relative to the tool's reading can differ from
  // run to run, while the output must not. Each round is a new connection with its own count of
  // answers.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Two requests per field: the daemon answers those of the first three.
    Result r = run({"get", "net", "0", "mtu", "hostname", "mode", "enabled"});
    EXPECT_NE(r.status, 0) << r.out;
    // The field cut off keeps its line, with the marker.
    EXPECT_EQ(r.out, "1400\nbefore-close\nstatic\n<error: Shutdown>\n") << r.err;
    EXPECT_NE(r.err.find("enabled"), std::string::npos) << r.err;
  }
}

// ---- JSON -----------------------------------------------------------------

TEST_F(TqctlTest, JsonOutput) {
  // Some texts below are not UTF-8, which fails a dump (it writes them as
  // U+FFFD): the field's text is put back for the tests after this one.
  std::string descr = get("net", "2", "descr");
  ASSERT_FALSE(descr.empty());
  descr.pop_back();
  ASSERT_EQ(tqctl({"set", "net", "2", "mtu", "-7"}).status, 0);
  ASSERT_EQ(tqctl({"set", "net", "2", "descr", "a\"b\\c\x01"}).status, 0);
  ASSERT_EQ(tqctl({"set", "net", "2", "enabled", "1"}).status, 0);
  ASSERT_EQ(tqctl({"set", "net", "2", "mac", "aa:bb:cc:dd:ee:ff"}).status, 0);
  struct {
    const char *field, *json;
  } cases[] = {
      {"mtu", R"({"table":"net","row":2,"field":"mtu","type":"int","value":-7})"},
      {"descr",
       R"({"table":"net","row":2,"field":"descr","type":"string","value":"a\"b\\c\u0001"})"},
      {"enabled", R"({"table":"net","row":2,"field":"enabled","type":"bool","value":true})"},
      {"mac", R"({"table":"net","row":2,"field":"mac","type":"mac","value":"aa:bb:cc:dd:ee:ff"})"},
  };
  for (const auto &c : cases) {
    Result r = tqctl({"--json", "get", "net", "2", c.field});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.json) + "\n");
  }
  // Bytes that pass the store's structural UTF-8 check but are not UTF-8
  // (an overlong form, a surrogate) become U+FFFD, so the line still parses.
  struct {
    const char *stored, *json;
  } texts[] = {
      {"x\xc0\xafy", "x\xef\xbf\xbd\xef\xbf\xbdy"},
      {"\xed\xa0\x80\x7f", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\u007f"},
      {"\xf8\x88\x80\x80\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
  };
  for (const auto &t : texts) {
    ASSERT_EQ(tqctl({"set", "net", "2", "descr", t.stored}).status, 0);
    Result r = tqctl({"--json", "get", "net", "2", "descr"});
    EXPECT_EQ(r.out,
              std::string(R"({"table":"net","row":2,"field":"descr","type":"string","value":")") +
                  t.json + "\"}\n");
    EXPECT_EQ(get("net", "2", "descr"), std::string(t.stored) + "\n");  // plain output: as stored
  }
  Result s = tqctl({"--json", "set", "net", "2", "mtu", "4294967295"});
  EXPECT_EQ(s.out,
            "{\"table\":\"net\",\"row\":2,\"field\":\"mtu\",\"type\":\"int\",\"value\":-1}\n");
  Result l = tqctl({"--json", "lock", "net"});
  EXPECT_EQ(l.out, "{\"table\":\"net\",\"locked\":true}\n");
  EXPECT_EQ(tqctl({"set", "net", "2", "descr", descr}).status, 0);
}

// ---- field information ---------------------------------------------------

TEST_F(TqctlTest, InfoByNameAndByNumber) {
  Result byname = tqctl({"info", "net", "0", "mode"});
  ASSERT_EQ(byname.status, 0) << byname.err;
  // Position 0 means the output begins with this text. The length and the values are not known
  // yet; the full text is compared further down, once the describe listing has supplied them.
  EXPECT_EQ(byname.out.find("name: mode\ntype: enum\nlength: "), 0u) << byname.out;
  EXPECT_NE(byname.out.find("\nvalues: "), std::string::npos);

  Result mtu = tqctl({"info", "net", "0", "mtu"});
  // An info by name leaves out the number line that an info by number has, and a type that is not
  // an enumeration has no values line.
  EXPECT_EQ(mtu.out, "name: mtu\ntype: int\nlength: 4\n");

  // The describe listing gives every field's number; asking by that number
  // must name the same field.
  Result d = tqctl({"describe", "net"});
  ASSERT_EQ(d.status, 0) << d.err;
  std::istringstream lines(d.out);
  std::string line;
  int expected_number = 0;
  bool saw_enum = false;
  while (std::getline(lines, line)) {
    // A line has four columns, or five for an enumeration. When the fifth is missing, the last
    // getline reads nothing and values stays empty.
    std::istringstream cols(line);
    std::string number, name, type, length, values;
    std::getline(cols, number, '\t');
    std::getline(cols, name, '\t');
    std::getline(cols, type, '\t');
    std::getline(cols, length, '\t');
    std::getline(cols, values, '\t');
    // Field numbers must count up from 0 without gaps, in the order of the listing.
    EXPECT_EQ(number, std::to_string(expected_number++));
    // Builds the expected answer from the columns of the listing, so the two commands are checked
    // against each other and no length is written into the test.
    Result by_number = tqctl({"info", "net", "0", "#" + number});
    std::string want = "name: " + name;
    want += "\nnumber: " + number;
    want += "\ntype: " + type;
    want += "\nlength: " + length;
    if (type == "enum") want += "\nvalues: " + values;
    want += "\n";
    EXPECT_EQ(by_number.out, want);
    if (name == "mode") {
      saw_enum = true;
      EXPECT_EQ(type, "enum");
      EXPECT_NE(values.find("static"), std::string::npos) << values;
      std::string mode = "name: mode\ntype: enum\nlength: " + length;
      mode += "\nvalues: " + values + "\n";
      EXPECT_EQ(byname.out, mode);
    }
  }
  EXPECT_GE(expected_number, 10);  // one field per value type at least
  EXPECT_TRUE(saw_enum);
}

TEST_F(TqctlTest, DescribeJsonHasOneObjectPerField) {
  Result plain = tqctl({"describe", "net", "1"});
  Result json = tqctl({"--json", "describe", "net", "1"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Counting newlines compares the number of entries, since both forms use one line per field.
  auto count = [](const std::string &s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(count(json.out), count(plain.out));
  EXPECT_EQ(json.out.find("{\"table\":\"net\",\"row\":1,\"number\":0,\"field\":"), 0u) << json.out;
  EXPECT_NE(json.out.find("\"type\":\"enum\",\"length\":"), std::string::npos);
  EXPECT_NE(json.out.find("\"values\":[\""), std::string::npos);
}

// ---- locks ----------------------------------------------------------------

TEST_F(TqctlTest, LockHeldByAnotherConnectionIsRefused) {
  EXPECT_EQ(tqctl({"lock", "net"}).status, 0);
  // The lock ended with that tqctl's connection: a new one holds nothing
  // to give back, and the daemon says so.
  Result free_unlock = tqctl({"unlock", "net"});
  EXPECT_EQ(free_unlock.status, 1);
  EXPECT_EQ(free_unlock.err,
            "tqctl: unlock net: Error: the daemon refused the unlock: this connection does not "
            "hold the lock of net\n");

  tq_handle *h = tq_init_ex(sock_.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tq_lock_table(h, "net"), TQ_ERR_NONE);
  Result lock = tqctl({"lock", "net"});
  EXPECT_EQ(lock.status, 1);
  EXPECT_EQ(lock.err,
            "tqctl: lock net: Error: the daemon refused the lock (another client may hold it, or "
            "this user may not lock net)\n");
  EXPECT_EQ(tqctl({"set", "net", "0", "mtu", "1"}).status, 1);
  EXPECT_EQ(tqctl({"unlock", "net"}).status, 1);
  ASSERT_EQ(tq_unlock_table(h, "net"), TQ_ERR_NONE);
  tq_destroy(h);
  EXPECT_EQ(tqctl({"set", "net", "0", "mtu", "1"}).status, 0);
}

// ---- watch ----------------------------------------------------------------

TEST_F(TqctlTest, WatchPrintsEachChangeWithItsNewValue) {
  std::string out = dir_ + "/watch.out", err = dir_ + "/watch.err";
  pid_t w = spawn({TQCTL_BIN, "--socket", sock_, "watch", "--count", "2", "net"}, out, err);
  // The announcement has to be there before the first set. A change made before the subscription
  // exists would not be delivered, and the watch would wait for its second change until the
  // timeout.
  ASSERT_TRUE(wait_for_text(err, "tqctl: watching net")) << slurp(err);
  ASSERT_EQ(tqctl({"set", "net", "1", "mtu", "9000"}).status, 0);
  ASSERT_EQ(tqctl({"set", "net", "0", "hostname", "watched"}).status, 0);
  // With --count 2 the tool exits by itself after the second change, so no signal is needed to end
  // it.
  EXPECT_EQ(wait_exit(w, std::chrono::seconds(10)), 0) << slurp(err);
  // Notifications may be delivered on different threads, so in either order.
  std::string got = slurp(out);
  EXPECT_TRUE(got == "net 1 mtu 9000\nnet 0 hostname watched\n" ||
              got == "net 0 hostname watched\nnet 1 mtu 9000\n")
      << got;
}

TEST_F(TqctlTest, WatchJson) {
  std::string out = dir_ + "/watchj.out", err = dir_ + "/watchj.err";
  pid_t w =
      spawn({TQCTL_BIN, "--socket", sock_, "--json", "watch", "--count", "1", "net"}, out, err);
  // The announcement goes to standard error with --json too, so standard output holds nothing but
  // the JSON line compared below.
  ASSERT_TRUE(wait_for_text(err, "watching")) << slurp(err);
  ASSERT_EQ(tqctl({"set", "net", "3", "ipv4", "192.168.0.1"}).status, 0);
  EXPECT_EQ(wait_exit(w, std::chrono::seconds(10)), 0) << slurp(err);
  EXPECT_EQ(slurp(out),
            "{\"table\":\"net\",\"row\":3,\"field\":\"ipv4\",\"type\":\"ipv4\",\"value\":\"192.168."
            "0.1\"}\n");
}

TEST_F(TqctlTest, WatchStopsCleanlyOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The signal number is part of the name, giving watch-sig2 for SIGINT and watch-sig15 for
    // SIGTERM. With one shared name, the second round could find "watching" in the first round's
    // file before its child has truncated it.
    std::string base = dir_ + "/watch-sig" + std::to_string(sig);
    std::string out = base + ".out", err = base + ".err";
    pid_t w = spawn({TQCTL_BIN, "--socket", sock_, "watch", "net"}, out, err);
    ASSERT_TRUE(wait_for_text(err, "watching")) << slurp(err);
    kill(w, sig);
    // A tool killed by the signal would give 130 or 143 here, so 0 shows that it caught the signal
    // and ended in order.
    EXPECT_EQ(wait_exit(w, std::chrono::seconds(10)), 0) << slurp(err);
    EXPECT_EQ(slurp(out), "");
  }
}

TEST_F(TqctlTest, WatchExitsThreeWhenTheDaemonGoes) {
  // A private daemon, so the suite's one keeps running.
  tqtest::TqdProcess d;
  ASSERT_TRUE(d.ready()) << d.errors();
  const std::string &sock = d.path();
  std::string out = dir_ + "/watchl.out", err = dir_ + "/watchl.err";
  pid_t w = spawn({TQCTL_BIN, "--socket", sock, "watch", "net"}, out, err);
  ASSERT_TRUE(wait_for_text(err, "watching")) << slurp(err);
  d.stop(SIGTERM);
  // A daemon that goes away during a watch gives the same status, 3, as one that could not be
  // reached at the start.
  EXPECT_EQ(wait_exit(w, std::chrono::seconds(10)), 3);
  EXPECT_NE(slurp(err).find("tqctl: watch: Shutdown: the daemon closed the connection\n"),
            std::string::npos)
      << slurp(err);
}

// ---- the event loop: deadlines, requests at once, reconnect ----------------

// Counts the occurrences of text in file.
size_t count_text(const std::string &file, const std::string &text) {
  const std::string s = slurp(file);
  size_t n = 0;
  // The search goes on one character after each match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
  return n;
}

// Needed where a line is expected to appear again, such as the second announcement after a
// reconnect; wait_for_text would already be satisfied by the first.
bool wait_for_count(const std::string &file, const std::string &text, size_t n) {
  return tqtest::wait_until([&] { return count_text(file, text) >= n; });
}

// A store in which every field is an int whose value is the length of its
// name; tables exist, rows exist; by number there are f0, f1 and f2.
tqtest::Replies int_store(const tqtest::Request &r) {
  // An empty reply list means no answer. Packets that do not parse, notifications and packets of
  // an odd kind are dropped this way; the rest get at least an OK.
  if (r.parse_rc != 0 || r.pdu.kind == MUXDX_PDU_NOTIFY || r.pdu.kind % 2 != 0) return {};
  muxdx_pdu rsp = tqtest::response_to(r.pdu, MUXDX_RES_OK);
  // An info request with an empty field name asks by number. The name is filled in here, and the
  // code then goes on to the next block, which adds type and length. Numbers from 3 up are
  // answered as not found, and that is what ends a describe after f2.
  if (r.pdu.kind == MUXDX_PDU_INFO && !r.pdu.field[0]) {  // by number: fields f0, f1, f2
    if (r.pdu.field_no >= 3)
      return {tqtest::encode(tqtest::response_to(r.pdu, MUXDX_RES_NOT_FOUND))};
    snprintf(rsp.field, sizeof rsp.field, "f%u", static_cast<unsigned>(r.pdu.field_no));
  }
  if (r.pdu.kind == MUXDX_PDU_INFO || r.pdu.kind == MUXDX_PDU_GET) {
    rsp.value_type = TQ_TYPE_INT;
    rsp.value_len = 4;
    // Taken from the name in the request: "abc" gives 3 and "cccc" gives 4, so a tool that mixed
    // up answers arriving in shuffled order would print the wrong numbers. In a request by number
    // the name is empty and the value is 0.
    const int32_t v = static_cast<int32_t>(strlen(r.pdu.field));
    memcpy(rsp.value, &v, 4);
  }
  return {tqtest::encode(rsp)};
}

// Adds no socket, so args must contain --socket wherever a connection is wanted. Its file names
// start with run-, which keeps them apart from those of tqctl(), as both counters start at 1.
Result run_tqctl(const std::string &dir, std::vector<std::string> args) {
  static int n = 0;
  std::string out = dir + "/run-out" + std::to_string(++n),
              err = dir + "/run-err" + std::to_string(n);
  args.insert(args.begin(), TQCTL_BIN);
  int status = wait_exit(spawn(args, out, err));
  return {status, slurp(out), slurp(err)};
}

// The requests a command needs that do not wait for each other's answers
// go out together: the daemon here answers only once all of them have
// arrived (in shuffled order), so a tool that waited for the first answer
// before sending the next would run into its deadline.
TEST_F(TqctlTest, RequestsOfOneCommandGoOutAtOnce) {
  tqtest::FakeDaemon d;
  d.set_handler(int_store);
  struct {
    std::vector<std::string> args;
    // The number of requests the fake waits for before it answers. A named field takes two, so
    // three fields make 6. describe asks for 16 numbers together although only three fields exist.
    size_t requests;
    const char *out;
  } cases[] = {
      {{"get", "t", "0", "abc"}, 2, "3\n"},  // field information and its get
      {{"get", "t", "0", "a", "bb", "cccc"}, 6, "1\n2\n4\n"},
      {{"--json", "get", "t", "1", "xy", "z"},
       4,
       "{\"table\":\"t\",\"row\":1,\"field\":\"xy\",\"type\":\"int\",\"value\":2}\n"
       "{\"table\":\"t\",\"row\":1,\"field\":\"z\",\"type\":\"int\",\"value\":1}\n"},
      {{"describe", "t"}, 16, "0\tf0\tint\t4\n1\tf1\tint\t4\n2\tf2\tint\t4\n"},  // 16 numbers
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    // The fake daemon counts packets across all the cases, so the check below works with the
    // difference.
    const size_t before = d.packet_count();
    // Set before the tool starts, or the first request could be answered on its own. If the tool
    // sent fewer requests than this, the answers would stay held until its timeout of 5000 ms.
    d.hold(c.requests);
    std::vector<std::string> args = {"--socket", d.path(), "--timeout", "5000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run_tqctl(dir_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Equality also rules out extra requests, which the hold alone would not reveal.
    EXPECT_EQ(d.packet_count() - before, c.requests);
  }
}

// --timeout is every request's deadline, for every command: against a
// daemon that answers 1.5 s late, 200 ms (also written 200ms) fails with
// status 4 and 20 s succeeds.
TEST_F(TqctlTest, TimeoutAppliesToEveryCommand) {
  tqtest::FakeDaemon d;
  d.set_handler(int_store);
  d.set_delay_ms(1500);
  const std::vector<std::string> commands[] = {
      {"get", "t", "0", "mtu"},
      {"set", "t", "0", "mtu", "5"},
      {"info", "t", "0", "mtu"},
      {"info", "t", "0", "#3"},
      {"describe", "t"},
      {"lock", "t"},
      {"unlock", "t"},
      {"watch", "--count", "1", "t"},
      {"dump", "t"},
      {"load", dir_ + "/timeout-load.json"},
  };
  std::ofstream(dir_ + "/timeout-load.json")
      << R"({"tables": [{"name": "t", "fields": [{"name": "mtu", "init": 3}]}]})";
  // The same 200 ms written three ways, in turn.
  const char *forms[] = {"200", "200ms", "0.2s"};
  size_t form = 0;
  for (const auto &cmd : commands) {
    SCOPED_TRACE(cmd[0] + " " + cmd[1]);
    const char *timeout = forms[form++ % 3];
    std::vector<std::string> args = {"--socket", d.path(), "--timeout", timeout};
    args.insert(args.end(), cmd.begin(), cmd.end());
    Result r = run_tqctl(dir_, args);
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find(": Timeout\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, cmd[0] == "get" ? "<error: Timeout>\n" : "");
  }
  for (const char *enough : {"20s", "19.5s", "20000.4"}) {
    Result late =
        run_tqctl(dir_, {"--timeout", enough, "--socket", d.path(), "get", "t", "0", "mtu"});
    EXPECT_EQ(late.status, 0) << enough << ": " << late.err;
    EXPECT_EQ(late.out, "3\n");
  }
  const std::pair<std::vector<std::string>, const char *> bad[] = {
      {{"get", "t", "0", "mtu", "--timeout", "0"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=5m"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=0s"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=5000000s"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=ms"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=0.0004s"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=1.s"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=.5s"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=1e3"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=-1s"}, "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout=4294967.296s"},
       "--timeout takes a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--timeout"}, "--timeout needs a number of milliseconds"},
      {{"get", "t", "0", "mtu", "--reconnect"}, "--reconnect applies to watch only"},
  };
  for (const auto &[args, text] : bad) {
    SCOPED_TRACE(text);
    Result r = run_tqctl(dir_, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }
}

// watch --reconnect lives through a restart of the daemon on the same
// socket: it subscribes again and goes on printing.
TEST_F(TqctlTest, WatchReconnectLivesThroughADaemonRestart) {
  const std::string sock = dir_ + "/restart.sock";
  const std::string out = dir_ + "/watchr.out", err = dir_ + "/watchr.err";
  // Starts the daemon on the fixed path, so that the second one appears where the watch looks for
  // it. The pid comes back even if the daemon did not come up in time; the callers check with
  // can_connect.
  auto start_tqd = [&](int n) {
    pid_t pid = spawn({TQD_BIN, "--socket", sock}, dir_ + "/tqd-restart.out",
                      dir_ + "/tqd-restart" + std::to_string(n) + ".err");
    tqtest::wait_until([&] { return tqtest::can_connect(sock); });
    return pid;
  };
  pid_t tqd = start_tqd(1);
  ASSERT_TRUE(tqtest::can_connect(sock));
  pid_t w =
      spawn({TQCTL_BIN, "--socket", sock, "watch", "net", "--reconnect", "--count", "2"}, out, err);
  ASSERT_TRUE(wait_for_count(err, "tqctl: watching net\n", 1)) << slurp(err);
  ASSERT_EQ(run_tqctl(dir_, {"--socket", sock, "set", "net", "0", "mtu", "1111"}).status, 0);
  // The first change must be printed before the daemon is stopped, or it could be lost with the
  // connection and the count of 2 would not be reached.
  ASSERT_TRUE(wait_for_text(out, "net 0 mtu 1111\n")) << slurp(err);

  kill(tqd, SIGTERM);
  // Waiting for the exit makes sure the old daemon has let go of the path before a new one starts
  // on it.
  EXPECT_EQ(wait_exit(tqd), 0);
  ASSERT_TRUE(wait_for_text(err, "connection lost")) << slurp(err);
  tqd = start_tqd(2);
  ASSERT_TRUE(tqtest::can_connect(sock));
  // The second announcement shows that the tool has subscribed again. A set sent before that would
  // go to a daemon that has no watcher yet.
  ASSERT_TRUE(wait_for_count(err, "tqctl: watching net\n", 2)) << slurp(err);
  ASSERT_EQ(run_tqctl(dir_, {"--socket", sock, "set", "net", "0", "mtu", "2222"}).status, 0);
  // The count runs on across the reconnect: one change before the restart and one after it make
  // the 2 that end the watch with status 0.
  EXPECT_EQ(wait_exit(w), 0) << slurp(err);
  EXPECT_EQ(slurp(out), "net 0 mtu 1111\nnet 0 mtu 2222\n");
  kill(tqd, SIGTERM);
  EXPECT_EQ(wait_exit(tqd), 0);
}

// watch --reconnect with no daemon there yet says so once and waits for it
// past its --timeout, then watches.
TEST_F(TqctlTest, WatchReconnectWaitsForADaemonThatIsNotThereYet) {
  const std::string sock = dir_ + "/later.sock";
  const std::string out = dir_ + "/watchw.out", err = dir_ + "/watchw.err";
  pid_t w = spawn({TQCTL_BIN, "--socket", sock, "--timeout", "100ms", "watch", "net", "--reconnect",
                   "--count", "1"},
                  out, err);
  ASSERT_TRUE(wait_for_text(err, "waiting for the daemon")) << slurp(err);
  EXPECT_NE(slurp(err).find("tqctl: watch: cannot connect to the store at " + sock +
                            ": No such file or directory; waiting for the daemon\n"),
            std::string::npos)
      << slurp(err);
  // 400 ms is four times the deadline of 100 ms given above, so a watch that applied its timeout
  // to the wait would have ended by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the deadline
  int status = 0;
  // A return of 0 means that the child is still running. wait_exit would not do here, because it
  // kills a child that has not ended by its timeout.
  ASSERT_EQ(waitpid(w, &status, WNOHANG), 0) << slurp(err);
  pid_t tqd = spawn({TQD_BIN, "--socket", sock}, dir_ + "/tqd-later.out", dir_ + "/tqd-later.err");
  // Allows 10 seconds, twice the default, since the daemon first has to start and the tool then
  // has to try again and subscribe.
  ASSERT_TRUE(wait_for_text(err, "tqctl: watching net\n", std::chrono::seconds(10))) << slurp(err);
  ASSERT_EQ(run_tqctl(dir_, {"--socket", sock, "set", "net", "0", "mtu", "4321"}).status, 0);
  EXPECT_EQ(wait_exit(w), 0) << slurp(err);
  EXPECT_EQ(slurp(out), "net 0 mtu 4321\n");
  // The notice is printed once for the whole wait, however many attempts the tool makes.
  EXPECT_EQ(count_text(err, "waiting for the daemon"), 1u) << slurp(err);
  kill(tqd, SIGTERM);
  EXPECT_EQ(wait_exit(tqd), 0);
}

// A refusal says what most likely happened beside the library's text.
TEST_F(TqctlTest, RefusalsSayWhatMostLikelyHappened) {
  tq_handle *h = tq_init_ex(sock_.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tq_lock_table(h, "sys"), TQ_ERR_NONE);
  Result set = tqctl({"set", "sys", "0", "counter", "1"});
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err,
            "tqctl: set sys 0 counter: Error: the daemon refused the write (another client may "
            "hold the lock of sys, or this user may not write it)\n");
  Result unlock = tqctl({"unlock", "sys"});
  EXPECT_EQ(unlock.status, 1);
  EXPECT_EQ(unlock.err,
            "tqctl: unlock sys: Error: the daemon refused the unlock: this connection does not "
            "hold the lock of sys\n");
  ASSERT_EQ(tq_unlock_table(h, "sys"), TQ_ERR_NONE);
  tq_destroy(h);

  // A daemon that closes the connection after one answer: the set after
  // the field information is cut off.
  tqtest::TqdProcess d({"--close-after", "1"});
  ASSERT_TRUE(d.ready()) << d.errors();
  Result cut = run_tqctl(dir_, {"--socket", d.path(), "set", "net", "0", "mtu", "1"});
  EXPECT_EQ(cut.status, 3);
  EXPECT_EQ(cut.err,
            "tqctl: set net 0 mtu: Shutdown: the daemon closed the connection before answering\n");
}

// ---- sessions ---------------------------------------------------------------

// Starts tqctl with args; standard input from the returned pipe's write end.
pid_t spawn_session(const std::vector<std::string> &args, const std::string &out,
                    const std::string &err, int &input) {
  int p[2];
  // Both ends are closed on exec. Otherwise the session, and other tools started while it runs,
  // would inherit the write end, and closing it in the test would not give the session its end of
  // input.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The copy on descriptor 0 does not inherit the close-on-exec flag, so standard input stays
    // open in the tool while the original ends close.
    dup2(p[0], 0);
    std::vector<std::string> argv = {TQCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> v;
    v.reserve(argv.size() + 1);
    for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  // The parent gives up the read end, so that writing to a session that has already exited fails
  // instead of filling a pipe nobody reads.
  close(p[0]);
  // The caller owns this descriptor and ends the session by closing it.
  input = p[1];
  return pid;
}

// One write call; a partial write counts as a failure and is not continued. The inputs used here
// are a few short lines.
bool write_all(int fd, const std::string &s) {
  return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// The lines of a session are answered in order on one connection, so a
// lock taken on one line holds for the lines after it (and another client
// is refused meanwhile) until the session ends.
TEST_F(TqctlTest, SessionKeepsItsLocksAcrossLines) {
  const std::string out = dir_ + "/session.out", err = dir_ + "/session.err";
  int in = -1;
  pid_t s = spawn_session({"--socket", sock_, "-"}, out, err, in);
  ASSERT_GT(s, 0);
  ASSERT_TRUE(write_all(in, "# set up\n\nlock net --json\nset net 1 hostname 'two words'\n"));
  ASSERT_TRUE(wait_for_text(out, "{\"table\":\"net\",\"locked\":true}\n")) << slurp(err);
  Result other = tqctl({"set", "net", "1", "mtu", "1"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("another client may hold the lock of net"), std::string::npos)
      << other.err;
  ASSERT_TRUE(write_all(in,
                        "set net 1 mtu 7777\nget net 1 mtu hostname\n--json get net 1 mtu\n"
                        "set net 1 descr \"say \\\"hi\\\"\"\nget net 1 descr\n"));
  // A load in the session leaves the session's lock in place.
  const std::string file = dir_ + "/session-load.json";
  std::ofstream(file)
      << R"({"tables": [{"name": "net", "fields": [{"name": "mtu", "init": 1500}]}]})";
  ASSERT_TRUE(write_all(in, "load " + file + "\n"));
  ASSERT_TRUE(wait_for_text(out, "1 values set\n")) << slurp(err);
  EXPECT_EQ(tqctl({"set", "net", "1", "mtu", "1"}).status, 1);
  close(in);
  EXPECT_EQ(wait_exit(s), 0) << slurp(err);
  EXPECT_EQ(slurp(out),
            "{\"table\":\"net\",\"locked\":true}\n7777\ntwo words\n"
            "{\"table\":\"net\",\"row\":1,\"field\":\"mtu\",\"type\":\"int\",\"value\":7777}\n"
            "say \"hi\"\n1 values set\n");
  EXPECT_EQ(slurp(err), "");
  // The lock ended with the session.
  EXPECT_EQ(tqctl({"set", "net", "1", "mtu", "1500"}).status, 0);
}

// A session stops at its first failed line and exits with its status; with
// --keep-going it answers every line, and still exits with the first
// failure's status. A last line without a newline (the writer closed the
// pipe halfway) is still a line.
TEST_F(TqctlTest, SessionStatusIsTheFirstFailure) {
  // Gives the cases a known value, because other tests change the same field.
  ASSERT_EQ(tqctl({"set", "net", "2", "mtu", "1500"}).status, 0);
  struct Case {
    std::vector<std::string> options;
    std::string input, out;
    int status;
  };
  // In the second case the line with the open quote is a usage error, yet the status stays 1
  // because the unknown field failed earlier. The third has the same two kinds of failure the
  // other way round and gives 2. Starting a session within a session, or naming a socket on a
  // line, is refused with 2.
  const Case cases[] = {
      {{},
       "get net 2 mtu\nget net 2 nosuch\nget net 2 mtu\n",
       "1500\n<error: Item not found>\n",
       1},
      {{"--keep-going"},
       "get net 2 mtu\nget net 2 nosuch\nget net 2 'mtu\nget net 2 mtu",
       "1500\n<error: Item not found>\n1500\n",
       1},
      {{"--keep-going"}, "get net 2\nget net 2 nosuch\n", "<error: Item not found>\n", 2},
      {{}, "set net 2 mtu x\nget net 2 mtu\n", "", 2},
      {{}, "shell\n", "", 2},
      {{}, "--socket /x get net 2 mtu\n", "", 2},
      {{}, "get net 2 mtu", "1500\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    const std::string out = dir_ + "/sess.out", err = dir_ + "/sess.err";
    std::vector<std::string> args = {"--socket", sock_};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The word shell starts a session just as "-" does in the other tests.
    args.push_back("shell");
    int in = -1;
    pid_t s = spawn_session(args, out, err, in);
    ASSERT_GT(s, 0);
    // The session may stop before it has read everything: no SIGPIPE here.
    signal(SIGPIPE, SIG_IGN);
    (void)write_all(in, c.input);
    // Closing the pipe is what ends the sessions that have not stopped at a failed line; without
    // it wait_exit would run into its timeout.
    close(in);
    EXPECT_EQ(wait_exit(s), c.status) << slurp(err);
    EXPECT_EQ(slurp(out), c.out) << slurp(err);
  }
  // Without a daemon every line fails to connect: status 3.
  const std::string out = dir_ + "/sess.out", err = dir_ + "/sess.err";
  int in = -1;
  pid_t s = spawn_session({"--socket", dir_ + "/nothing-here", "-"}, out, err, in);
  ASSERT_TRUE(write_all(in, "get net 0 mtu\n"));
  close(in);
  // The session itself starts without a daemon and reads its line. The failed connection then
  // becomes that line's status, and so the session's.
  EXPECT_EQ(wait_exit(s), 3);
  EXPECT_NE(slurp(err).find("No such file or directory"), std::string::npos) << slurp(err);
}

// ---- versions, refusals, lock --wait, load -, session lines ----------------

// tqctl, tqd and the library say the project's version.
TEST_F(TqctlTest, ToolsSayTheProjectVersion) {
  const std::string want = TQ_PROJECT_VERSION;
  EXPECT_STREQ(tq_version_string(), want.c_str());
  Result ctl = tqctl({"--version"}, false);
  EXPECT_EQ(ctl.status, 0) << ctl.err;
  EXPECT_EQ(ctl.out, "tqctl " + want + "\n");
  const std::string out = dir_ + "/tqd-version.out", err = dir_ + "/tqd-version.err";
  EXPECT_EQ(wait_exit(spawn({TQD_BIN, "--version"}, out, err)), 0) << slurp(err);
  EXPECT_EQ(slurp(out), "tqd " + want + "\n");
}

// A refusal of the access rules is no lock: with nobody holding net, a
// daemon whose rules let this user only read says it refused, and tqctl
// does not make up a lock.
TEST_F(TqctlTest, RefusalByTheRulesIsNotCalledALock) {
  const std::string acl = dir_ + "/read-only.json";
  std::ofstream(acl) << R"({"rules": [{"table": "*", "read": {"users": ["*"]}}]})";
  tqtest::TqdProcess d({"--acl", acl});
  ASSERT_TRUE(d.ready()) << d.errors();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"lock", "net"},
       "tqctl: lock net: Error: the daemon refused the lock (another client may hold it, or this "
       "user may not lock net)\n"},
      {{"set", "net", "0", "mtu", "1"},
       "tqctl: set net 0 mtu: Error: the daemon refused the write (another client may hold the "
       "lock of net, or this user may not write it)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"--socket", d.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run_tqctl(dir_, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find("is locked by"), std::string::npos);
  }
}

// lock --wait asks again while the lock is refused: it gives up with the
// reason once the time is up (another client holds it), and takes the lock
// once the daemon grants it.
TEST_F(TqctlTest, LockWaitTakesTheLockOnceItIsFree) {
  tq_handle *h = tq_init_ex(sock_.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tq_lock_table(h, "sys"), TQ_ERR_NONE);
  Result gave_up = tqctl({"lock", "--wait", "0.3s", "sys"});
  EXPECT_EQ(gave_up.status, 1);
  EXPECT_EQ(gave_up.err,
            "tqctl: lock sys: Error: the daemon refused the lock (another client may hold it, or "
            "this user may not lock sys); still refused after 0.3s\n");

  ASSERT_EQ(tq_unlock_table(h, "sys"), TQ_ERR_NONE);
  tq_destroy(h);

  // A daemon that refuses the lock until told otherwise: the lock is taken
  // by an ask after the first refusals.
  std::atomic<bool> granted{false};
  tqtest::FakeDaemon d;
  d.set_handler([&granted](const tqtest::Request &r) {
    const uint8_t result = granted.load() ? MUXDX_RES_OK : MUXDX_RES_ERROR;
    return tqtest::Replies{tqtest::encode(tqtest::response_to(r.pdu, result))};
  });
  const std::string out = dir_ + "/lock-wait.out", err = dir_ + "/lock-wait.err";
  pid_t p =
      spawn({TQCTL_BIN, "--socket", d.path(), "--json", "lock", "--wait", "600s", "sys"}, out, err);
  ASSERT_GT(p, 0);
  ASSERT_TRUE(
      tqtest::wait_until([&] { return d.packet_count() >= 3; }));  // refused, twice asked again
  granted.store(true);
  EXPECT_EQ(wait_exit(p), 0) << slurp(err);
  EXPECT_EQ(slurp(out), "{\"table\":\"sys\",\"locked\":true}\n");

  const std::pair<std::vector<std::string>, const char *> bad[] = {
      {{"lock", "--wait", "soon", "sys"}, "--wait takes a number of milliseconds"},
      {{"get", "sys", "0", "counter", "--wait", "1s"}, "--wait applies to lock only"},
  };
  for (const auto &[args, text] : bad) {
    Result r = tqctl(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }
}

// load - reads the document from standard input: what dump writes loads
// back through a pipe.
TEST_F(TqctlTest, LoadDashReadsStandardInput) {
  Result dumped = tqctl({"dump", "net"});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  const std::string doc = dir_ + "/stdin-load.json";
  std::ofstream(doc) << dumped.out;
  for (const char *mode : {"--dry-run", ""}) {
    SCOPED_TRACE(mode);
    const std::string out = dir_ + "/stdin-load.out", err = dir_ + "/stdin-load.err";
    const std::string cmd = std::string("exec '") + TQCTL_BIN + "' --socket '" + sock_ + "' load " +
                            mode + " - < '" + doc + "'";
    EXPECT_EQ(wait_exit(spawn({"/bin/sh", "-c", cmd}, out, err)), 0) << slurp(err);
    EXPECT_NE(slurp(out).find(*mode ? "values checked, nothing set" : "values set"),
              std::string::npos)
        << slurp(out);
  }
}

// Every message of a session names the line it belongs to: parse errors,
// usage errors, values that do not parse and refusals of the store.
TEST_F(TqctlTest, EverySessionErrorNamesItsLine) {
  const std::string out = dir_ + "/lines.out", err = dir_ + "/lines.err";
  int in = -1;
  pid_t s = spawn_session({"--socket", sock_, "--keep-going", "-"}, out, err, in);
  ASSERT_GT(s, 0);
  ASSERT_TRUE(write_all(in,
                        "# one\n"
                        "get net 0 nope\n"
                        "set net 0 mtu lots\n"
                        "\n"
                        "get net 0 'open\n"
                        "frobnicate\n"
                        "unlock net\n"
                        "load -\n"
                        "get net 0 mtu\n"));
  close(in);
  EXPECT_EQ(wait_exit(s), 1);
  const std::string lines = slurp(err);
  for (const char *want : {
           "tqctl: line 2: get net 0 nope: Item not found: table net has no field nope\n",
           "tqctl: line 3: field mtu (int): invalid value \"lots\"\n",
           "tqctl: line 5: no closing ' for the one at column 11\n",
           "tqctl: line 6: unknown command frobnicate\n",
           "tqctl: line 7: unlock net: Error: the daemon refused the unlock: this connection does "
           "not hold the lock of net\n",
           "tqctl: line 8: load - in a session: the session reads standard input; give a FILE\n",
       })
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\nin:\n" << lines;
  EXPECT_EQ(lines.find("tqctl: line 9"), std::string::npos) << lines;
}

// A session whose standard input is closed has no lines: it ends at once
// with 0 (the descriptor is not mistaken for another tqctl opens).
TEST_F(TqctlTest, SessionWithoutStandardInputEnds) {
  const std::string out = dir_ + "/no-stdin.out", err = dir_ + "/no-stdin.err";
  const std::string cmd = std::string("exec '") + TQCTL_BIN + "' --socket '" + sock_ + "' - <&-";
  EXPECT_EQ(wait_exit(spawn({"/bin/sh", "-c", cmd}, out, err), tqtest::kWaitLimit), 0)
      << slurp(err);
}

// docs/tqctl.md gives the status a wrong peer really exits with.
TEST_F(TqctlTest, GuideGivesTheWrongPeersStatus) {
  const std::string guide = slurp(std::string(TQ_SOURCE_DIR) + "/docs/tqctl.md");
  const std::string said = "does not run as USER; nothing sent` (status ";
  const size_t at = guide.find(said);
  ASSERT_NE(at, std::string::npos) << "no wrong-peer message in docs/tqctl.md";
  const int documented = guide[at + said.size()] - '0';
  Result r = tqctl({"--require-peer", std::to_string(getuid() + 1), "get", "sys", "0", "name"});
  EXPECT_EQ(r.status, documented) << r.err;
}

// The library's own diagnostics (here the peer check's line) come out
// behind tqctl's prefix, each line once.
TEST_F(TqctlTest, LibraryDiagnosticsCarryTqctlsPrefix) {
  const std::string other = std::to_string(getuid() + 1);
  Result r = tqctl({"--require-peer", other, "get", "sys", "0", "name"});
  EXPECT_EQ(r.status, 3);
  const std::string line = "the daemon at " + sock_ + " runs as uid " + std::to_string(getuid()) +
                           ", not the required uid " + other + ": not connected\n";
  EXPECT_NE(r.err.find("tqctl: libtq: " + line), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\n" + line), std::string::npos) << r.err;
  EXPECT_NE(r.err.rfind(line, 0), 0u) << r.err;
}

// ---- signals ----------------------------------------------------------------

// Every wait of tqctl ends on SIGINT and on SIGTERM: for a daemon that is
// not there, for one that does not answer, for a lock the daemon keeps
// refusing, for the changes of a watch (also across a daemon that went
// away), and for the next line of a session or the watch inside it. watch
// ends with 0, anything else with 128 + the signal's number and a line that
// says so. Each signal is sent once tqctl is in that wait (what it printed,
// or the requests the daemon has seen).
TEST_F(TqctlTest, EveryWaitEndsOnSigintAndSigterm) {
  tqtest::FakeDaemon silent;
  silent.set_silent(true);
  tqtest::FakeDaemon refusing;
  refusing.set_handler([](const tqtest::Request &r) {
    return tqtest::Replies{tqtest::encode(tqtest::response_to(r.pdu, MUXDX_RES_ERROR))};
  });
  const std::string nowhere = dir_ + "/no-daemon.sock";

  struct Case {
    const char *what;
    std::vector<std::string> args;  // after tqctl
    std::string input;              // a session's first lines; the pipe stays open
    const char *err_text;           // on standard error once it waits, or NULL
    const char *out_text;           // on standard output once it waits, or NULL
    tqtest::FakeDaemon *daemon;     // else: requests this daemon has seen once it waits
    size_t requests;
    bool restart;  // a daemon of its own, stopped once watching; then "reconnecting"
    bool watch;    // exits 0
  };
  const Case cases[] = {
      {"watch --reconnect, no daemon yet",
       {"--socket", nowhere, "watch", "--reconnect", "net"},
       "",
       "waiting for the daemon",
       nullptr,
       nullptr,
       0,
       false,
       true},
      {"watch of a live daemon",
       {"--socket", sock_, "watch", "net"},
       "",
       "tqctl: watching net",
       nullptr,
       nullptr,
       0,
       false,
       true},
      {"watch --reconnect, daemon gone",
       {"watch", "--reconnect", "net"},
       "",
       "tqctl: watching net",
       nullptr,
       nullptr,
       0,
       true,
       true},
      {"get, no answer",
       {"--socket", silent.path(), "--timeout", "600s", "get", "net", "0", "mtu"},
       "",
       nullptr,
       nullptr,
       &silent,
       1,
       false,
       false},
      {"lock --wait, refused",
       {"--socket", refusing.path(), "lock", "--wait", "600s", "sys"},
       "",
       nullptr,
       nullptr,
       &refusing,
       2,
       false,
       false},
      {"session, waiting for a line",
       {"--socket", sock_, "-"},
       "get net 0 mtu\n",
       nullptr,
       "1500\n",
       nullptr,
       0,
       false,
       false},
      {"session, watch on a line",
       {"--socket", sock_, "-"},
       "watch net\nget net 0 mtu\n",
       "tqctl: watching net",
       nullptr,
       nullptr,
       0,
       false,
       false},
      {"session, watch --reconnect, no daemon",
       {"--socket", nowhere, "-"},
       "watch --reconnect net\n",
       "waiting for the daemon",
       nullptr,
       nullptr,
       0,
       false,
       false},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(c.what) + (sig == SIGINT ? " / SIGINT" : " / SIGTERM"));
      std::unique_ptr<tqtest::TqdProcess> own;
      std::vector<std::string> args = c.args;
      if (c.restart) {
        own = std::make_unique<tqtest::TqdProcess>();
        ASSERT_TRUE(own->ready()) << own->errors();
        args.insert(args.begin(), {"--socket", own->path()});
      }
      // Only this tqctl's requests count: an earlier one's may still be on
      // their way to the daemon's log.
      const int first_conn = c.daemon ? c.daemon->connections() : 0;
      const std::string out = dir_ + "/sig" + std::to_string(++n) + ".out";
      const std::string err = dir_ + "/sig" + std::to_string(n) + ".err";
      int in = -1;
      pid_t p = spawn_session(args, out, err, in);
      ASSERT_GT(p, 0);
      ASSERT_TRUE(write_all(in, c.input));
      if (c.err_text) {
        ASSERT_TRUE(wait_for_text(err, c.err_text, tqtest::kWaitLimit)) << slurp(err);
      }
      if (c.out_text) {
        ASSERT_TRUE(wait_for_text(out, c.out_text, tqtest::kWaitLimit)) << slurp(err);
      }
      if (c.daemon) {
        ASSERT_TRUE(tqtest::wait_until([&] {
          size_t own = 0;
          for (const tqtest::Request &r : c.daemon->packets()) own += r.conn >= first_conn;
          return own >= c.requests;
        })) << slurp(err);
      }
      if (c.restart) {
        own.reset();
        ASSERT_TRUE(wait_for_text(err, "reconnecting", tqtest::kWaitLimit)) << slurp(err);
      }
      kill(p, sig);
      bool signaled = false;
      const int status = wait_exit(p, tqtest::kWaitLimit, &signaled);
      close(in);
      EXPECT_EQ(status, c.watch ? 0 : 128 + sig) << slurp(err);
      // It ends on its own, with its line, not by the signal's default.
      EXPECT_FALSE(signaled) << slurp(err);
      if (!c.watch) {
        EXPECT_NE(slurp(err).find(sig == SIGINT ? "on SIGINT\n" : "on SIGTERM\n"),
                  std::string::npos)
            << slurp(err);
      }
    }
  }
}

}  // namespace
