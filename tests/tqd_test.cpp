// End-to-end tests of the reference daemon: each test starts the built tqd on
// a private socket and talks to it with the library's codec and transport.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tq.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pdus.h"
#include "support/wait.h"
#include "tqd_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// mkdtemp replaces the six X's in place, so the template is a writable array and not a literal.
// The returned string is a copy and outlives the buffer; it is empty when no directory could be
// made. The caller removes the directory with rmdir, which works only once the files in it are
// unlinked.
std::string make_tmpdir() {
  char tmpl[] = "/tmp/tqd_test.XXXXXX";
  const char *dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a search in
// the result then simply finds nothing.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows symbolic links and takes any kind of file. Every failure of stat counts as not there, so
// a dangling link does too.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs tqd with the given arguments and its standard error in a file.
pid_t spawn_tqd(const std::vector<std::string> &args, const std::string &errfile) {
  // The child inherits copies of args and errfile, so the pointers gathered below stay valid up to
  // the exec. The parent gets the pid at once, without waiting for the daemon to serve or to fail.
  const pid_t pid = fork();
  if (pid == 0) {
    // The daemon must not outlive a test that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The redirected stream stays open across the exec, so what tqd writes to its standard error
    // lands in errfile. Mode "w" empties the file first: a name used again holds the output of the
    // latest run.
    FILE *f = std::freopen(errfile.c_str(), "w", stderr);
    (void)f;
    std::vector<char *> argv;
    // execv wants pointers to non-const char, hence the casts; the strings still belong to TQD_BIN
    // and args. The list must end with a null pointer.
    argv.push_back(const_cast<char *>(TQD_BIN));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(TQD_BIN, argv.data());
    // Reached only when the exec failed. _exit leaves without running the exit handlers or
    // flushing the buffers that the child copied from the test process. The status 127 differs
    // from the 1 and 2 that the tests here expect of tqd.
    _exit(127);
  }
  // The caller must reap this pid, which the tests do with wait_exit; that also puts a time limit
  // on a daemon that keeps running.
  return pid;
}

using tqtest::wait_exit;

using Daemon = tqtest::TqdProcess;

// The builders of tests/support/pdus.h, by the short names used here.
muxdx_pdu make(uint32_t kind, const char *table, uint32_t row = 0, const char *field = "") {
  // A real function and not a pointer like the names below, because default arguments do not work
  // through a function pointer: make(kind, table) may leave out row and field.
  return tqtest::request(kind, table, row, field);
}
// Calls through these pointers must give each argument, since the defaults a function declares are
// not part of its pointer type.
constexpr auto by_number = &tqtest::request_by_number;
constexpr auto set_req = &tqtest::set_request;
constexpr auto flag_req = &tqtest::flag_request;
constexpr auto text = &tqtest::text_bytes;
// The type of the argument decides how many bytes come out: raw(1) gives the four of an int,
// raw(1.0) the eight of a double. The cases with a wrong length rest on this, so a changed literal
// can change what they test.
template <typename T>
Bytes raw(T v) {
  return tqtest::raw_bytes(v);
}

// One client connection; notifications that arrive while waiting for an
// answer are kept in ntfs.
class Client {
 public:
  // The client owns the descriptor from here on. A failed connect leaves it negative, which ok()
  // reports and close_fd() passes over.
  explicit Client(const std::string &path) : fd_(tq_client_socket_init(path.c_str())) {}
  ~Client() { close_fd(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Setting fd_ to -1 makes a second call do nothing. A test can therefore drop its connection
  // early, for instance to give up a lock, and the destructor does not close a descriptor number
  // that may belong to something else by then.
  void close_fd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The PDU is taken by value so that stamping the cookie leaves the caller's request as it was;
  // the tests send one request object several times, from several clients.
  bool send(muxdx_pdu p, uint32_t cookie) {
    p.cookie = cookie;
    return tq_send_pdu(fd_, &p) == 0;
  }

  // Receives the next PDU that is not a notification; false after wait_ms.
  bool receive(muxdx_pdu &out, int wait_ms = 5000) {
    // One deadline for the whole call. With a fresh timeout for each PDU, a steady stream of
    // notifications could hold the caller here without end.
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      const int rc = tq_rx_pdu(fd_, &out, static_cast<int>(left));
      if (rc < 0) return false;
      // Zero means that no PDU came, not that the connection failed. The loop goes round again and
      // the deadline decides when to give up.
      if (rc == 0) continue;
      // A notification is stored in order of arrival and the wait goes on, so a caller sees it in
      // ntfs and not as the answer to a request.
      if (out.kind == MUXDX_PDU_NOTIFY)
        ntfs.push_back(out);
      else
        return true;
    }
  }

  // Sends a request and returns its answer (kind and result 0xff when none
  // came).
  muxdx_pdu call(const muxdx_pdu &req) {
    // The counter goes up before it is used, so the first call sends 102 and the second 104.
    // Cookies that tests pass to send() by hand are 9 at most and cannot match these. An answer
    // with another cookie, such as a late one to an earlier send(), is read and dropped.
    const uint32_t cookie = next_cookie_ += 2;
    muxdx_pdu rsp;
    if (send(req, cookie))
      while (receive(rsp))
        if (rsp.cookie == cookie) return rsp;
    // rsp may still hold the last PDU with a foreign cookie, or nothing at all, so it is cleared
    // before the failure marks go in. Callers can then compare kind, result and value_len without
    // asking first whether an answer came.
    std::memset(&rsp, 0, sizeof rsp);
    rsp.kind = 0xff;
    rsp.result = 0xff;  // no answer: neither OK nor any code tqd sends
    return rsp;
  }

  // Waits until the daemon closes the connection; false if it stays open.
  bool wait_closed(int wait_ms = 10000) {
    // Reads in slices of 100 ms until a read fails, which is taken as the close. PDUs still queued
    // are read and thrown away, notifications included: they do not reach ntfs, so a test must
    // look at those beforehand.
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    muxdx_pdu p;
    while (Clock::now() < until)
      if (tq_rx_pdu(fd_, &p, 100) < 0) return true;
    return false;
  }

  // Oldest first, and not cleared by the client: a count covers the whole life of the connection,
  // not the time since the last call.
  std::vector<muxdx_pdu> ntfs;

 private:
  int fd_;
  uint32_t next_cookie_ = 100;
};

// googletest builds a new fixture for each test, so each one gets its own daemon with the values
// of the built-in schema and no locks. The daemon starts when daemon_ is constructed, before
// SetUp() runs.
class TqdTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies may take a serving
  // daemon for granted. The daemon's own messages are shown as the reason.
  void SetUp() override { ASSERT_TRUE(daemon_.ready()) << read_file(daemon_.errfile()); }
  Daemon daemon_;
};

// --- results of every request kind ---------------------------------------------

struct ResultCase {
  const char *name;
  muxdx_pdu req;
  uint8_t result;
};

TEST_F(TqdTest, EveryRequestKindAnswersWithItsResultCode) {
  // The cases run in order on one connection, and state carries over: "unlock ok" holds only
  // because "lock ok" came before it. Limits are tried on both sides: 32 bytes fit hostname and 33
  // do not. net has rows 0 to 3 and fields 0 to 9, so row 4 and number 10 are the first past the
  // end. A wrong size for a fixed-size type is an encoding error, not a length error.
  const ResultCase cases[] = {
      {"info ok", make(MUXDX_PDU_INFO, "net", 3, "mtu"), MUXDX_RES_OK},
      {"info unknown table", make(MUXDX_PDU_INFO, "nope", 0, "mtu"), MUXDX_RES_NOT_FOUND},
      {"info unknown field", make(MUXDX_PDU_INFO, "net", 0, "nope"), MUXDX_RES_NOT_FOUND},
      {"info row past end", make(MUXDX_PDU_INFO, "net", 4, "mtu"), MUXDX_RES_NOT_FOUND},
      {"info number past end", by_number(MUXDX_PDU_INFO, "net", 0, 10), MUXDX_RES_NOT_FOUND},
      {"get ok", make(MUXDX_PDU_GET, "sys", 0, "name"), MUXDX_RES_OK},
      {"get by number", by_number(MUXDX_PDU_GET, "net", 1, 9), MUXDX_RES_OK},
      {"get unknown table", make(MUXDX_PDU_GET, "nope", 0, "mtu"), MUXDX_RES_NOT_FOUND},
      {"get unknown field", make(MUXDX_PDU_GET, "net", 0, "nope"), MUXDX_RES_NOT_FOUND},
      {"get row past end", make(MUXDX_PDU_GET, "sys", 1, "name"), MUXDX_RES_NOT_FOUND},
      {"set ok", set_req("net", 1, "mtu", TQ_TYPE_INT, raw<int32_t>(9000)), MUXDX_RES_OK},
      {"set unknown table", set_req("nope", 0, "mtu", TQ_TYPE_INT, raw(1)), MUXDX_RES_NOT_FOUND},
      {"set unknown field", set_req("net", 0, "nope", TQ_TYPE_INT, raw(1)), MUXDX_RES_NOT_FOUND},
      {"set row past end", set_req("net", 4, "mtu", TQ_TYPE_INT, raw(1)), MUXDX_RES_NOT_FOUND},
      {"set wrong type", set_req("net", 0, "mtu", TQ_TYPE_BOOL, Bytes{1}), MUXDX_RES_TYPE},
      {"set text into int", set_req("net", 0, "mtu", TQ_TYPE_ASCII, text("1")), MUXDX_RES_TYPE},
      {"ascii at max", set_req("net", 0, "hostname", TQ_TYPE_ASCII, Bytes(32, 'a')), MUXDX_RES_OK},
      {"ascii over max", set_req("net", 0, "hostname", TQ_TYPE_ASCII, Bytes(33, 'a')),
       MUXDX_RES_TOO_LONG},
      {"ascii not printable", set_req("net", 0, "hostname", TQ_TYPE_ASCII, text("a\tb")),
       MUXDX_RES_ENCODING},
      {"string utf8", set_req("net", 0, "descr", TQ_TYPE_STRING, text("caf\xC3\xA9")),
       MUXDX_RES_OK},
      {"string over max", set_req("net", 0, "descr", TQ_TYPE_STRING, Bytes(65, 'a')),
       MUXDX_RES_TOO_LONG},
      {"string bad utf8", set_req("net", 0, "descr", TQ_TYPE_STRING, Bytes{0xE2, 0x28, 0xA1}),
       MUXDX_RES_ENCODING},
      {"enum member", set_req("net", 0, "mode", TQ_TYPE_ENUM, text("static")), MUXDX_RES_OK},
      {"enum not member", set_req("net", 0, "mode", TQ_TYPE_ENUM, text("stat")),
       MUXDX_RES_ENCODING},
      {"enum whole list", set_req("net", 0, "mode", TQ_TYPE_ENUM, text("off,dhcp,static")),
       MUXDX_RES_ENCODING},
      {"bool 2 bytes", set_req("net", 0, "enabled", TQ_TYPE_BOOL, Bytes{1, 0}), MUXDX_RES_ENCODING},
      {"int 2 bytes", set_req("net", 0, "mtu", TQ_TYPE_INT, Bytes{1, 0}), MUXDX_RES_ENCODING},
      {"int64 4 bytes", set_req("net", 0, "rx_bytes", TQ_TYPE_INT64, raw(1)), MUXDX_RES_ENCODING},
      {"mac 5 bytes", set_req("net", 0, "mac", TQ_TYPE_MAC, Bytes(5, 1)), MUXDX_RES_ENCODING},
      {"float 8 bytes", set_req("net", 0, "gain", TQ_TYPE_FLOAT, raw(1.0)), MUXDX_RES_ENCODING},
      {"ipv4 3 bytes", set_req("net", 0, "ipv4", TQ_TYPE_IPV4, Bytes(3, 1)), MUXDX_RES_ENCODING},
      {"ipv6 15 bytes", set_req("net", 0, "ipv6", TQ_TYPE_IPV6, Bytes(15, 1)), MUXDX_RES_ENCODING},
      {"subscribe ok", flag_req(MUXDX_PDU_SUBSCRIBE, "net", 1), MUXDX_RES_OK},
      {"unsubscribe ok", flag_req(MUXDX_PDU_SUBSCRIBE, "net", 0), MUXDX_RES_OK},
      {"subscribe unknown table", flag_req(MUXDX_PDU_SUBSCRIBE, "nope", 1), MUXDX_RES_NOT_FOUND},
      {"lock ok", flag_req(MUXDX_PDU_LOCK, "sys", 1), MUXDX_RES_OK},
      {"unlock ok", flag_req(MUXDX_PDU_LOCK, "sys", 0), MUXDX_RES_OK},
      {"lock unknown table", flag_req(MUXDX_PDU_LOCK, "nope", 1), MUXDX_RES_NOT_FOUND},
  };
  Client c(daemon_.path());
  ASSERT_TRUE(c.ok());
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const muxdx_pdu rsp = c.call(tc.req);
    // The kind of an answer is the number after that of its request. The 0xff that call() fills in
    // when no answer came does not fit either, so silence fails here too.
    EXPECT_EQ(rsp.kind, tc.req.kind + 1);
    EXPECT_EQ(rsp.result, tc.result);
    if (tc.req.kind == MUXDX_PDU_SUBSCRIBE) {
      EXPECT_STREQ(rsp.table, tc.req.table);
    }
  }
}

// A value stored by a set comes back from a get with its type.
TEST_F(TqdTest, SetValuesReadBackWithTheirType) {
  struct Case {
    const char *field;
    int type;
    Bytes value;
  };
  // Values that a careless conversion would alter: a bool of 2 must not come back as 1, and
  // 4294967295 in an int field keeps its four bytes although a signed reader sees -1. descr is set
  // twice, and the empty second value must replace the first, reading back with length 0.
  const Case cases[] = {
      {"enabled", TQ_TYPE_BOOL, Bytes{2}},
      {"mtu", TQ_TYPE_INT, raw<uint32_t>(4294967295u)},
      {"rx_bytes", TQ_TYPE_INT64, raw<int64_t>(-5000000000LL)},
      {"hostname", TQ_TYPE_ASCII, text("router-7")},
      {"descr", TQ_TYPE_STRING, text("\xE2\x82\xAC uplink")},
      {"descr", TQ_TYPE_STRING, Bytes{}},
      {"mode", TQ_TYPE_ENUM, text("dhcp")},
      {"mac", TQ_TYPE_MAC, Bytes{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"gain", TQ_TYPE_FLOAT, raw(-2.5f)},
      {"ipv4", TQ_TYPE_IPV4, Bytes{10, 1, 2, 3}},
      {"ipv6", TQ_TYPE_IPV6, Bytes(16, 0xab)},
  };
  Client c(daemon_.path());
  ASSERT_TRUE(c.ok());
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.field);
    ASSERT_EQ(c.call(set_req("net", 2, tc.field, tc.type, tc.value)).result, MUXDX_RES_OK);
    const muxdx_pdu rsp = c.call(make(MUXDX_PDU_GET, "net", 2, tc.field));
    EXPECT_EQ(rsp.result, MUXDX_RES_OK);
    EXPECT_EQ(rsp.row, 2u);
    EXPECT_STREQ(rsp.field, tc.field);
    EXPECT_EQ(rsp.value_type, tc.type);
    // The bytes are compared by length and content. A value is not taken to end with a NUL, so the
    // length has to come from value_len.
    EXPECT_EQ(Bytes(rsp.value, rsp.value + rsp.value_len), tc.value);
  }
  // Other rows keep their own values.
  const muxdx_pdu other = c.call(make(MUXDX_PDU_GET, "net", 1, "hostname"));
  // hostname of row 2 was set to "router-7" above, while row 1 must still have its initial "eth1".
  EXPECT_EQ(Bytes(other.value, other.value + other.value_len), text("eth1"));
}

TEST_F(TqdTest, FieldInformationByNameAndNumber) {
  Client c(daemon_.path());
  ASSERT_TRUE(c.ok());
  const char list[] = "off,dhcp,static";
  // mode is field number 5, so both requests must give the same answer. For an enumeration the
  // value is the list of its members joined by commas, and value_len is the length of that list,
  // 15 here, not the longest member.
  for (const muxdx_pdu &req :
       {make(MUXDX_PDU_INFO, "net", 0, "mode"), by_number(MUXDX_PDU_INFO, "net", 0, 5)}) {
    const muxdx_pdu rsp = c.call(req);
    EXPECT_EQ(rsp.result, MUXDX_RES_OK);
    EXPECT_STREQ(rsp.table, "net");
    EXPECT_STREQ(rsp.field, "mode");
    EXPECT_EQ(rsp.value_type, TQ_TYPE_ENUM);
    EXPECT_EQ(rsp.value_len, std::strlen(list));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rsp.value), rsp.value_len), list);
  }
  struct Case {
    uint8_t number;
    const char *name;
    int type;
    uint32_t len;
  };
  // For the other types value_len tells how much a value may hold: the maximum for texts (32 and
  // 64) and the fixed size for the rest. Number 5 is left out because its length has the other
  // meaning checked above.
  const Case cases[] = {{0, "enabled", TQ_TYPE_BOOL, 1},   {1, "mtu", TQ_TYPE_INT, 4},
                        {2, "rx_bytes", TQ_TYPE_INT64, 8}, {3, "hostname", TQ_TYPE_ASCII, 32},
                        {4, "descr", TQ_TYPE_STRING, 64},  {6, "mac", TQ_TYPE_MAC, 6},
                        {7, "gain", TQ_TYPE_FLOAT, 4},     {8, "ipv4", TQ_TYPE_IPV4, 4},
                        {9, "ipv6", TQ_TYPE_IPV6, 16}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const muxdx_pdu rsp = c.call(by_number(MUXDX_PDU_INFO, "net", 1, tc.number));
    EXPECT_EQ(rsp.result, MUXDX_RES_OK);
    EXPECT_STREQ(rsp.field, tc.name);
    EXPECT_EQ(rsp.value_type, tc.type);
    EXPECT_EQ(rsp.value_len, tc.len);
  }
}

TEST_F(TqdTest, LocksBelongToTheirConnection) {
  Client a(daemon_.path()), b(daemon_.path());
  ASSERT_TRUE(a.ok() && b.ok());
  // One request, sent by both clients in turn: only the holder of the lock on net changes its
  // outcome.
  const muxdx_pdu set_mtu = set_req("net", 0, "mtu", TQ_TYPE_INT, raw(1400));
  // An unlock of a table nobody holds is refused.
  EXPECT_EQ(a.call(flag_req(MUXDX_PDU_LOCK, "net", 0)).result, MUXDX_RES_ERROR);
  EXPECT_EQ(a.call(flag_req(MUXDX_PDU_LOCK, "net", 1)).result, MUXDX_RES_OK);
  EXPECT_EQ(a.call(flag_req(MUXDX_PDU_LOCK, "net", 1)).result, MUXDX_RES_OK);  // held already
  // While a holds net, b is refused the lock, the unlock and the set, but may still read: a lock
  // keeps out writers, not readers.
  EXPECT_EQ(b.call(flag_req(MUXDX_PDU_LOCK, "net", 1)).result, MUXDX_RES_ERROR);
  EXPECT_EQ(b.call(flag_req(MUXDX_PDU_LOCK, "net", 0)).result, MUXDX_RES_ERROR);
  EXPECT_EQ(b.call(set_mtu).result, MUXDX_RES_ERROR);
  EXPECT_EQ(b.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
  EXPECT_EQ(b.call(flag_req(MUXDX_PDU_LOCK, "sys", 1)).result, MUXDX_RES_OK);  // other table
  EXPECT_EQ(a.call(set_mtu).result, MUXDX_RES_OK);
  // One unlock is enough although a locked the table twice: a repeated lock is confirmed but not
  // counted. The set by b on the next line shows that the table is free.
  EXPECT_EQ(a.call(flag_req(MUXDX_PDU_LOCK, "net", 0)).result, MUXDX_RES_OK);
  EXPECT_EQ(b.call(set_mtu).result, MUXDX_RES_OK);

  // A lock ends with the connection that holds it.
  EXPECT_EQ(a.call(flag_req(MUXDX_PDU_LOCK, "net", 1)).result, MUXDX_RES_OK);
  // Closing the descriptor is the sole signal the daemon gets. It learns of it in its own time, so
  // b may still be refused for a moment, and the loop below asks again until the lock is granted
  // or the wait runs out.
  a.close_fd();
  uint8_t result = MUXDX_RES_ERROR;
  tqtest::wait_until([&] {
    result = b.call(flag_req(MUXDX_PDU_LOCK, "net", 1)).result;
    return result == MUXDX_RES_OK;
  });
  EXPECT_EQ(result, MUXDX_RES_OK);
}

TEST_F(TqdTest, NotificationsGoToSubscribersOnly) {
  // One subscriber for each table plus a client without a subscription, so that a notification
  // sent to the wrong table's subscriber, or to everyone, shows up.
  Client net_sub(daemon_.path()), sys_sub(daemon_.path()), setter(daemon_.path());
  ASSERT_TRUE(net_sub.ok() && sys_sub.ok() && setter.ok());
  ASSERT_EQ(net_sub.call(flag_req(MUXDX_PDU_SUBSCRIBE, "net", 1)).result, MUXDX_RES_OK);
  ASSERT_EQ(sys_sub.call(flag_req(MUXDX_PDU_SUBSCRIBE, "sys", 1)).result, MUXDX_RES_OK);

  ASSERT_EQ(setter.call(set_req("net", 2, "mtu", TQ_TYPE_INT, raw(576))).result, MUXDX_RES_OK);
  ASSERT_EQ(setter.call(set_req("net", 0, "mode", TQ_TYPE_ENUM, text("off"))).result, MUXDX_RES_OK);
  // A refused set changes nothing and is not notified.
  ASSERT_EQ(setter.call(set_req("net", 0, "mode", TQ_TYPE_ENUM, text("x"))).result,
            MUXDX_RES_ENCODING);
  // Every notification sent before an answer arrives before it.
  for (Client *c : {&net_sub, &sys_sub})
    ASSERT_EQ(c->call(make(MUXDX_PDU_GET, "sys", 0, "name")).result, MUXDX_RES_OK);

  // Two accepted sets on net give two notifications, in the order of the sets; the refused "x"
  // must not add a third.
  ASSERT_EQ(net_sub.ntfs.size(), 2u);
  EXPECT_STREQ(net_sub.ntfs[0].table, "net");
  EXPECT_EQ(net_sub.ntfs[0].row, 2u);
  EXPECT_STREQ(net_sub.ntfs[0].field, "mtu");
  EXPECT_EQ(net_sub.ntfs[1].row, 0u);
  EXPECT_STREQ(net_sub.ntfs[1].field, "mode");
  EXPECT_TRUE(sys_sub.ntfs.empty());
  EXPECT_TRUE(setter.ntfs.empty());

  // The setter hears its own change when subscribed; an unsubscribed one does not.
  ASSERT_EQ(sys_sub.call(set_req("sys", 0, "counter", TQ_TYPE_INT, raw(1))).result, MUXDX_RES_OK);
  ASSERT_EQ(net_sub.call(flag_req(MUXDX_PDU_SUBSCRIBE, "net", 0)).result, MUXDX_RES_OK);
  ASSERT_EQ(setter.call(set_req("net", 1, "mtu", TQ_TYPE_INT, raw(1))).result, MUXDX_RES_OK);
  // A round trip, not a pause: a notification for the set just made would have to arrive before
  // this answer, so the count checked below is final.
  ASSERT_EQ(net_sub.call(make(MUXDX_PDU_GET, "sys", 0, "name")).result, MUXDX_RES_OK);
  // sys_sub has read nothing since the answer to its own set. The notification was therefore
  // already in when that answer came: the setter hears of its change first and gets the answer
  // second.
  ASSERT_EQ(sys_sub.ntfs.size(), 1u);
  EXPECT_STREQ(sys_sub.ntfs[0].field, "counter");
  // Still the two from the first half, since ntfs keeps what came earlier; the set of row 1 after
  // the unsubscribe added nothing.
  EXPECT_EQ(net_sub.ntfs.size(), 2u);
}

// Garbage is ignored without an answer, and does not disturb other clients.
TEST_F(TqdTest, GarbageAndFloodsDoNotDisturbOthers) {
  Client bad(daemon_.path()), good(daemon_.path());
  ASSERT_TRUE(bad.ok() && good.ok());
  // On a sequenced-packet socket each send is one packet, so these arrive as separate broken
  // messages and cannot run together into a valid one.
  const std::vector<Bytes> garbage = {
      Bytes{},                     // empty packet
      Bytes{'Z'},                  // unknown kind
      Bytes{'G', 'T', 0, 9, 'n'},  // item cut short
      Bytes{'I'},                  // request without its items
      Bytes{'l', 'C', 0, 1, 7},    // a response, not a request
      Bytes(30000, 0xA5),          // large junk
  };
  // 50 rounds of six packets, 300 in all. One that the daemon answered or choked on would have
  // many chances to show, and a daemon that dropped the connection would make a later send fail.
  for (int round = 0; round < 50; round++)
    for (const auto &g : garbage)
      ASSERT_EQ(::send(bad.fd(), g.data(), g.size(), MSG_NOSIGNAL), static_cast<ssize_t>(g.size()));
  EXPECT_EQ(good.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
  // The first answer the garbage sender sees is the one to its real request.
  const muxdx_pdu rsp = bad.call(make(MUXDX_PDU_GET, "net", 0, "mtu"));
  EXPECT_EQ(rsp.kind, static_cast<uint32_t>(MUXDX_PDU_GET_RSP));
  // The first cookie that call() hands out on a connection, so this answer belongs to the first
  // real request.
  EXPECT_EQ(rsp.cookie, 102u);
}

// A client that sends without reading is dropped once its queue is full;
// others are served all along.
TEST_F(TqdTest, ClientThatNeverReadsIsDropped) {
  Client hog(daemon_.path()), good(daemon_.path());
  ASSERT_TRUE(hog.ok() && good.ok());
  // Encoded once and sent as raw bytes, so that the loop spends its time on sending. The request
  // asks for the information of an enumeration, whose answer carries the list of members.
  uint8_t pkt[MUXDX_MAX_PDU_LEN];
  muxdx_pdu req = make(MUXDX_PDU_INFO, "net", 0, "mode");
  const int len = muxdx_encode_pdu(pkt, sizeof pkt, &req);
  ASSERT_GT(len, 0);
  bool refused = false;
  for (int i = 0; i < 200000 && !refused; i++) {
    // MSG_NOSIGNAL makes a send on a closed connection fail instead of raising SIGPIPE, which
    // would end the test process. Anything but the full length stops the flood.
    refused = ::send(hog.fd(), pkt, len, MSG_NOSIGNAL) != len;
    // At i = 0, 1000, 2000 and so on the other client makes a full round trip, so a daemon stuck
    // on the hog fails the test during the flood and not just after it.
    if (i % 1000 == 0) {
      ASSERT_EQ(good.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, 0);
    }
  }
  // If no send was refused, the close may still be on its way behind answers the hog has not read.
  // wait_closed() reads those off until it meets the end.
  EXPECT_TRUE(refused || hog.wait_closed());
  EXPECT_EQ(good.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
  // The dropped connection alone could have another cause; the daemon's message ties it to the
  // full queue.
  EXPECT_NE(read_file(daemon_.errfile()).find("output queue full"), std::string::npos);
}

TEST(TqdOptions, DelayAnswersLateWithoutBlockingOthers) {
  Daemon d({"--delay-ms", "400"});
  ASSERT_TRUE(d.ready());
  // Held by pointer because a Client closes its descriptor when destroyed. Clients kept by value
  // would be copied when the vector grows, and the old copies would close connections still in
  // use.
  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(5);
  for (int i = 0; i < 5; i++) clients.push_back(std::make_unique<Client>(d.path()));
  // Sent while tqd is stopped, the requests wait together: it reads them in
  // one turn, however slowly the test sends.
  ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
  int stopped = 0;
  // kill() returns before the daemon has stopped. WUNTRACED makes waitpid report the stop, so
  // nothing is sent before it. The daemon is not reaped by this and can still be ended by its
  // destructor.
  ASSERT_EQ(waitpid(d.pid(), &stopped, WUNTRACED), d.pid());
  ASSERT_TRUE(WIFSTOPPED(stopped));
  for (auto &c : clients) ASSERT_TRUE(c->send(make(MUXDX_PDU_GET, "net", 0, "mtu"), 7));
  // Taken before SIGCONT: a slow test can make the measured delay longer than the real one, but
  // not shorter, so the lower limit below cannot fail for that reason.
  const auto start = Clock::now();
  ASSERT_EQ(kill(d.pid(), SIGCONT), 0);
  // When each answer is first seen: answers that arrive together are seen
  // together, however late the test looks.
  std::vector<Clock::time_point> seen(clients.size());
  std::vector<pollfd> fds;
  for (auto &c : clients) fds.push_back({c->fd(), POLLIN, 0});
  for (size_t left = clients.size(); left > 0;) {
    // poll skips entries with a negative descriptor, so connections already answered do not wake
    // it again. The 10 s run anew in each round and end the test if the daemon falls silent.
    ASSERT_GT(poll(fds.data(), fds.size(), 10000), 0) << left << " answers still missing";
    // One time for the whole round, taken before any answer is read, so that the reading itself
    // does not spread the times apart.
    const auto now = Clock::now();
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
      muxdx_pdu rsp;
      ASSERT_TRUE(clients[i]->receive(rsp));
      EXPECT_EQ(rsp.cookie, 7u);
      seen[i] = now;
      fds[i].fd = -1;
      left--;
    }
  }
  // With a delay of 400 ms, answers given one after another would spread over 4 * 400 = 1600 ms,
  // while answers given together arrive at nearly the same time. The limit of 1200 ms tells the
  // two apart. The lower limit of 390 ms leaves 10 ms for rounding.
  const auto [first, last] = std::minmax_element(seen.begin(), seen.end());
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(*first - start).count(), 390);
  // Answering one at a time would put a delay between each answer and the
  // next: four from the first to the last.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(*last - *first).count(), 3 * 400);
}

// A burst of clients connecting while tqd is not accepting waits in the
// backlog instead of being refused.
TEST(TqdOptions, BacklogHoldsABurstOfConnects) {
  // Must stay below the backlog given to the daemon, and below the system's own cap
  // (net.core.somaxconn on Linux), which cuts down larger requests without an error.
  constexpr int kClients = 100;
  Daemon d({"--backlog", "256"});
  ASSERT_TRUE(d.ready());
  {
    // An answer: tqd is in its loop, so past setting its backlog.
    Client first(d.path());
    ASSERT_EQ(first.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
  }
  ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < kClients; i++) {
    // Non-blocking, so that a connect to a full backlog fails at once. A blocking one would wait
    // for the stopped daemon, which is continued only after this loop.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", d.path().c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) refused++;
    fds.push_back(fd);
  }
  ASSERT_EQ(kill(d.pid(), SIGCONT), 0);
  EXPECT_EQ(refused, 0);
  uint8_t pkt[MUXDX_MAX_PDU_LEN];
  muxdx_pdu req = make(MUXDX_PDU_GET, "net", 0, "mtu");
  const int len = muxdx_encode_pdu(pkt, sizeof pkt, &req);
  ASSERT_GT(len, 0);
  int answered = 0;
  for (int fd : fds) {
    // A refused connection is still in fds; its send fails and it counts as not answered, so both
    // checks report the loss.
    if (::send(fd, pkt, len, MSG_NOSIGNAL) != len) continue;
    pollfd pfd{fd, POLLIN, 0};
    uint8_t rsp[512];
    // Any packet with content counts as the answer; it is not decoded, because this test is about
    // reaching the daemon and not about values.
    if (poll(&pfd, 1, 10000) == 1 && recv(fd, rsp, sizeof rsp, 0) > 0) answered++;
  }
  EXPECT_EQ(answered, kClients);
  for (int fd : fds) close(fd);
}

TEST(TqdOptions, QueueLimitAndBacklogTakeAPositiveCount) {
  for (const char *opt : {"--queue-limit", "--backlog"}) {
    for (const char *bad : {"0", "-1", "many", ""}) {
      SCOPED_TRACE(std::string(opt) + "=" + bad);
      // The constructor sees the child end while it waits for the socket, so it does not sit out
      // its 10 s. It keeps the wait status, which start_status() returns.
      Daemon d({opt, bad});
      EXPECT_FALSE(d.ready());
      // 2 << 8 is 512, the raw wait status on Linux of a process that exited with code 2.
      // Comparing the whole status also rules out a death by signal.
      EXPECT_EQ(d.start_status(), 2 << 8) << d.errors();
    }
  }
  // Valid counts, with both spellings of an option: the value as its own argument and the value
  // after an equals sign.
  Daemon d({"--queue-limit", "8", "--backlog=2"});
  ASSERT_TRUE(d.ready());
  Client c(d.path());
  EXPECT_EQ(c.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
}

TEST(TqdOptions, DropEveryNthRequestOfAConnection) {
  Daemon d({"--drop-every", "3"});
  ASSERT_TRUE(d.ready());
  Client c(d.path());
  ASSERT_TRUE(c.ok());
  // All seven are sent before a single answer is read. call() cannot be used here: it would wait 5
  // s for each answer that is dropped on purpose.
  for (uint32_t cookie = 1; cookie <= 7; cookie++)
    ASSERT_TRUE(c.send(make(MUXDX_PDU_GET, "net", 0, "mtu"), cookie));
  std::set<uint32_t> answered;
  muxdx_pdu rsp;
  while (!answered.count(7) && c.receive(rsp)) answered.insert(rsp.cookie);
  // Requests 3 and 6 of the seven get no answer. The loop above ends as soon as 7 is seen; since
  // answers come in order, none of the earlier ones can still be missing by then.
  EXPECT_EQ(answered, (std::set<uint32_t>{1, 2, 4, 5, 7}));
  // Dropped requests still take effect: the third one here is a set.
  ASSERT_TRUE(c.send(make(MUXDX_PDU_GET, "net", 0, "mtu"), 8));
  // The count runs on over the life of the connection: this is the ninth request, a multiple of 3,
  // so its answer is dropped. The get made by call() is the tenth and is answered, with the value
  // set here.
  ASSERT_TRUE(c.send(set_req("net", 0, "mtu", TQ_TYPE_INT, raw(1234)), 9));
  ASSERT_TRUE(c.receive(rsp));
  EXPECT_EQ(rsp.cookie, 8u);
  const muxdx_pdu got = c.call(make(MUXDX_PDU_GET, "net", 0, "mtu"));
  EXPECT_EQ(Bytes(got.value, got.value + got.value_len), raw(1234));
}

TEST(TqdOptions, CloseAfterNRequests) {
  Daemon d({"--close-after", "2"});
  ASSERT_TRUE(d.ready());
  Client c(d.path());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
  EXPECT_EQ(c.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
  // Both answers were received above before this wait, so the close follows the last answer and
  // does not cut it off.
  EXPECT_TRUE(c.wait_closed());
  // The count belongs to a connection, not to the daemon: a new client starts again from zero.
  Client next(d.path());
  EXPECT_EQ(next.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
}

TEST(TqdStartup, BadSchemaIsRefusedWithFileAndLine) {
  struct Case {
    const char *name;
    const char *json;
    const char *where;  // ":LINE:" expected after the file name
    const char *problem;
  };
  const Case cases[] = {
      {"syntax", "{\n \"tables\": [\n  {\"name\": \"t\",,}\n]}\n", ":3:", "invalid JSON"},
      {"unknown type",
       "{\"tables\": [\n {\"name\": \"t\", \"fields\": [\n  {\"name\": \"a\", \"type\": \"int\"},\n"
       "  {\"name\": \"b\", \"type\": \"int7\"}]}]}\n",
       ":4:", "unknown type \"int7\""},
      {"enum init",
       "{\"tables\": [\n {\"name\": \"t\",\n  \"fields\": [\n"
       "  {\"name\": \"m\", \"type\": \"enum\",\n   \"values\": [\"a\", \"b\"], \"init\": "
       "\"c\"}]}]}\n",
       ":4:", "\"c\" is not one of its values"},
      {"text too long",
       "{\"tables\": [{\"name\": \"t\", \"fields\": [\n"
       "  {\"name\": \"s\", \"type\": \"ascii\", \"max\": 2, \"init\": \"abc\"}]}]}\n",
       ":2:", "longer than its maximum"},
      {"init list length",
       "{\"tables\": [{\"name\": \"t\", \"rows\": 2, \"fields\": [\n"
       "  {\"name\": \"i\", \"type\": \"int\", \"init\": [1, 2, 3]}]}]}\n",
       ":2:", "3 values for 2 rows"},
      {"table without name",
       "{\"tables\": [\n {\"name\": \"a\", \"fields\": []},\n {\"rows\": 1, \"fields\": []}]}\n",
       ":3:", "a table has no \"name\""},
      {"unknown top-level key", "{\"tables\": [],\n \"extra\": 1}\n",
       ":2:", "unknown key \"extra\""},
      {"bad table name", "{\"tables\": [\n {\"name\": \"a b\\u0007\", \"fields\": []}]}\n",
       ":2:", "must be 1 to 63 printable ASCII"},
      {"unknown key in a later field",
       "{\"tables\": [{\"name\": \"t\", \"fields\": [\n {\"name\": \"a\", \"type\": \"int\"},\n"
       " {\"name\": \"b\", \"type\": \"int\",\n  \"nit\": 1}]}]}\n",
       ":4:", "unknown key \"nit\" in field \"b\""},
      {"float init out of range",
       "{\"tables\": [{\"name\": \"t\", \"fields\": [\n"
       "  {\"name\": \"f\", \"type\": \"float\", \"init\": 1e39}]}]}\n",
       ":2:", "out of the float range"},
      {"string init with a NUL",
       "{\"tables\": [{\"name\": \"t\", \"fields\": [\n"
       "  {\"name\": \"s\", \"type\": \"string\", \"init\": \"a\\u0000b\"}]}]}\n",
       ":2:", "contains a NUL"},
  };
  const std::string dir = make_tmpdir();
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string file = dir + "/schema.json", err = dir + "/stderr";
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before the daemon is started to read it.
    std::ofstream(file) << tc.json;
    // A daemon that accepted the schema would go on running; wait_exit then kills it and returns
    // -1, for which WIFEXITED is false, so the check below fails instead of hanging.
    const int status = wait_exit(spawn_tqd({"--socket", dir + "/sock", "--schema", file}, err));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    const std::string msg = read_file(err);
    EXPECT_NE(msg.find(file + tc.where), std::string::npos) << msg;
    EXPECT_NE(msg.find(tc.problem), std::string::npos) << msg;
    // One newline means one line of output: a second message caused by the first fails the test.
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
    EXPECT_FALSE(exists(dir + "/sock"));
    unlink(file.c_str());
    unlink(err.c_str());
  }
  rmdir(dir.c_str());
}

// The examples (headers' comments, examples/, README.md, docs/) read and
// write fields that the sample tables have: every "net"/"sys" with a row and
// a field in one call, and every .table = ... followed by .field = ...
TEST(TqdStartup, ExamplesNameFieldsOfTheSampleTables) {
  namespace fs = std::filesystem;
  const fs::path root = TQ_SOURCE_DIR;
  std::vector<fs::path> files = {root / "README.md"};
  for (const char *dir : {"include", "examples", "docs"})
    for (const auto &e : fs::recursive_directory_iterator(root / dir))
      if (e.is_regular_file()) files.push_back(e.path());
  // Matches a table, a row and a field as three neighbouring arguments. "net", 0, "mtu" gives net
  // and mtu; the row may also be the name of a variable.
  const std::regex call(R"re("(net|sys)",\s*[A-Za-z0-9_]+,\s*"([A-Za-z_0-9]+)")re");
  // Between the table and .field no quote may occur, so the field found belongs to the same
  // initializer and not to a later one with strings in between.
  const std::regex member(R"re(\.table\s*=\s*"(net|sys)"[^"]*?\.field\s*=\s*"([A-Za-z_0-9]+)")re");
  std::set<std::pair<std::string, std::string>> used;
  // Keeps the last file that names a pair, for the failure message; the set above makes sure that
  // a pair is asked for once, however many examples use it.
  std::map<std::pair<std::string, std::string>, std::string> where;
  for (const fs::path &f : files) {
    const std::string text = read_file(f.string());
    for (const std::regex *re : {&call, &member})
      for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
        used.insert({(*it)[1], (*it)[2]});
        where[{(*it)[1], (*it)[2]}] = f.string();
      }
  }
  // Guards the patterns: if they stopped matching the way the examples are written, the loop at
  // the end would have nothing to check and pass.
  ASSERT_GT(used.size(), 3u);
  EXPECT_TRUE(used.count({"net", "hostname"}));
  Daemon d;
  ASSERT_TRUE(d.ready()) << d.errors();
  Client c(d.path());
  for (const auto &[table, field] : used)
    EXPECT_EQ(c.call(make(MUXDX_PDU_INFO, table.c_str(), 0, field.c_str())).result, MUXDX_RES_OK)
        << table << " " << field << " in " << where[{table, field}];
}

// The help offers the data file only in a tqd that has one; one without
// refuses --data with the reason.
TEST(TqdStartup, HelpOffersOnlyWhatThisTqdHas) {
  const std::string dir = make_tmpdir();
  const std::string out = dir + "/help";
  // spawn_tqd captures standard error, but the help goes to standard output, so this test forks
  // for itself. Status 126 stands for a failed redirection and 127 for a failed exec.
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout)) _exit(126);
    execl(TQD_BIN, TQD_BIN, "--help", static_cast<char *>(nullptr));
    _exit(127);
  }
  const int status = wait_exit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string help = read_file(out);
  EXPECT_NE(help.find("--socket PATH"), std::string::npos) << help;
#ifdef TQD_HAVE_SQLITE
  // The macro belongs to the build of this test, so it must be set exactly when the tqd under
  // TQD_BIN was built with SQLite; otherwise the wrong branch is checked.
  EXPECT_NE(help.find("--data FILE"), std::string::npos) << help;
  EXPECT_NE(help.find("--sync MODE"), std::string::npos) << help;
#else
  EXPECT_EQ(help.find("--data"), std::string::npos) << help;
  EXPECT_EQ(help.find("--sync"), std::string::npos) << help;
  const std::string err = dir + "/stderr";
  const int refused = wait_exit(spawn_tqd({"--socket", dir + "/sock", "--data", dir + "/d"}, err));
  EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 2) << refused;
  EXPECT_NE(read_file(err).find("built without SQLite"), std::string::npos) << read_file(err);
  unlink(err.c_str());
#endif
  unlink(out.c_str());
  rmdir(dir.c_str());
}

// Each start-up failure says one clear thing and leaves nothing behind.
TEST(TqdStartup, StartupFailuresSayOneThingAndLeaveNothing) {
  const std::string dir = make_tmpdir();
  const std::string taken = dir + "/taken", overflow = dir + "/overflow.json";
  std::ofstream(taken) << "a file of another program\n";
  // 1e400 does not even fit a double, so the JSON reader refuses it. The schema test above uses
  // 1e39, which is a valid double and fails later, at the range of a float.
  std::ofstream(overflow) << "{\"tables\": [{\"name\": \"t\", \"fields\": [\n"
                             " {\"name\": \"f\", \"type\": \"float\", \"init\": 1e400}]}]}\n";
  mkdir((dir + "/sub").c_str(), 0700);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 marks a mistake on the command line, status 1 a failure met while starting with valid
  // options.
  const Case cases[] = {
      {"empty schema name", {"--schema", ""}, 2, "tqd: --schema needs a file"},
      {"schema is a directory", {"--schema", dir}, 1, dir + ": is a directory"},
      {"number beyond a double", {"--schema", overflow}, 1, overflow + ": invalid JSON"},
      {"socket is a directory",
       {"--socket", dir + "/sub"},
       1,
       dir + "/sub is a directory, not a socket"},
      {"socket is a file", {"--socket", taken}, 1, taken + " exists and is not a socket"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = tc.args;
    // Cases that do not test the socket get a usable path, so that the failure reported can only
    // be the one they name.
    if (args[0] != "--socket") args.insert(args.end(), {"--socket", dir + "/sock"});
    const std::string err = dir + "/stderr";
    const int status = wait_exit(spawn_tqd(args, err));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == tc.status) << status;
    const std::string msg = read_file(err);
    EXPECT_NE(msg.find(tc.message), std::string::npos) << msg;
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
    unlink(err.c_str());
    // Checked after each case, because a lock file left by one run could change how the next one
    // fails. The last two look for locks beside the paths that were not sockets.
    EXPECT_FALSE(exists(dir + "/sock"));
    EXPECT_FALSE(exists(dir + "/sock.lock"));
    EXPECT_FALSE(exists(dir + "/sub.lock"));
    EXPECT_FALSE(exists(taken + ".lock"));
  }
  // What stood at the socket's path must survive the refusal: the file keeps its content and the
  // directory is still a directory.
  EXPECT_EQ(read_file(taken), "a file of another program\n");
  struct stat st;
  EXPECT_TRUE(stat((dir + "/sub").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  unlink(taken.c_str());
  unlink(overflow.c_str());
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

TEST(TqdStartup, SchemaFileIsServed) {
  const std::string dir = make_tmpdir();
  const std::string file = dir + "/schema.json";
  // An init given as a list has one value for each row: row 0 starts with "lo" and row 1 with
  // "hi", which is why the test reads row 1.
  std::ofstream(file) << R"({"tables": [{"name": "cfg", "rows": 2, "fields": [
      {"name": "level", "type": "enum", "values": ["lo", "hi"], "init": ["lo", "hi"]},
      {"name": "port", "type": "int", "init": 8080}]}]})";
  {
    Daemon d({"--schema", file});
    ASSERT_TRUE(d.ready());
    Client c(d.path());
    muxdx_pdu rsp = c.call(make(MUXDX_PDU_GET, "cfg", 1, "level"));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rsp.value), rsp.value_len), "hi");
    rsp = c.call(by_number(MUXDX_PDU_INFO, "cfg", 0, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rsp.value), rsp.value_len), "lo,hi");
    // A schema file replaces the built-in tables instead of adding to them, so net is unknown
    // here.
    EXPECT_EQ(c.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_NOT_FOUND);
  }
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// The sample schema file shipped with the daemon is the built-in one, and
// loads back to the same schema.
TEST(TqdStartup, SampleSchemaFileMatchesTheBuiltInOne) {
  // Runs tqd through a shell and returns what it prints. If it cannot be started the result is
  // empty, which the search for the name "net" below then catches.
  auto run = [](const std::string &args) {
    std::string out;
    FILE *p = popen((std::string(TQD_BIN) + " --print-schema " + args).c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the command and returns its status, so a daemon that printed the schema and
    // then failed is noticed as well.
    EXPECT_EQ(pclose(p), 0);
    return out;
  };
  const std::string sample = std::string(TQ_SOURCE_DIR) + "/tools/tqd/sample-schema.json";
  const std::string builtin = run("");
  EXPECT_NE(builtin.find("\"name\": \"net\""), std::string::npos);
  EXPECT_EQ(builtin, read_file(sample));
  // The file is loaded and printed again. Equal text shows that loading loses nothing the printer
  // shows.
  EXPECT_EQ(run("--schema " + sample), builtin);
}

TEST(TqdStartup, SecondDaemonOnTheSamePathIsRefused) {
  Daemon first;
  ASSERT_TRUE(first.ready());
  // This name lies in the first daemon's private directory, which its destructor removes with
  // rmdir. The file must be unlinked before that, as the destructor does not know of it.
  const std::string err = first.errfile() + "2";
  const int status = wait_exit(spawn_tqd({"--socket", first.path()}, err));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::string msg = read_file(err);
  EXPECT_EQ(msg, "tqd: another daemon already serves " + first.path() + "\n");
  unlink(err.c_str());
  // A new connection through the same path still reaches a daemon: the refused one neither removed
  // nor replaced the socket.
  Client c(first.path());
  EXPECT_EQ(c.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
}

// No signal that ends the daemon leaves its socket behind (SIGHUP is a clean
// stop too).
TEST(TqdStartup, SignalEndsTheDaemonAndRemovesTheSocket) {
  // By default each of these signals ends a process. An exit with status 0 therefore shows that
  // tqd handles it and leaves in the ordinary way.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM}) {
    SCOPED_TRACE(sig);
    Daemon d;
    ASSERT_TRUE(d.ready());
    Client c(d.path());
    ASSERT_TRUE(c.ok());
    const int status = d.stop(sig);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Read once it has ended: the socket accepts before the line is written.
    EXPECT_NE(read_file(d.errfile()).find("tqd: listening on " + d.path()), std::string::npos);
    EXPECT_FALSE(exists(d.path()));
    // The client connected before the signal, so this checks that an open connection ends too, and
    // not just that new ones fail.
    EXPECT_TRUE(c.wait_closed());
  }
}

// A stopping daemon removes only its own socket: one that replaced it at
// the name (a later server's, once tqd's was moved away) is left.
TEST(TqdStartup, StopLeavesASocketThatReplacedItsOwn) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  // A rename leaves the daemon's socket open and listening but frees its name; bind() below would
  // fail if a file were still there.
  ASSERT_EQ(rename(d.path().c_str(), (d.path() + ".moved").c_str()), 0);
  const int other = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the closing NUL, so the path must be strictly shorter than sun_path.
  ASSERT_LT(d.path().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, d.path().c_str(), d.path().size() + 1);
  ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  const int status = d.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(exists(d.path()));
  // Closing a bound socket does not remove its file. Both names have to go before the destructor
  // of d, whose rmdir needs an empty directory and which does not know the moved name.
  close(other);
  unlink(d.path().c_str());
  unlink((d.path() + ".moved").c_str());
}

// A service manager's socket activation: tqd serves the listening socket
// passed as descriptor 3 (LISTEN_PID, LISTEN_FDS), says READY=1 on
// NOTIFY_SOCKET once it serves, and leaves the socket to its owner when it
// ends; a passed socket of the wrong kind is refused with one line.
TEST(TqdStartup, PassedSocketIsServedAndReadinessTold) {
  struct Case {
    const char *what;
    int type;        // of the passed socket
    bool listening;  // listen() called
    bool served;
  } cases[] = {
      {"a listening sequenced-packet socket", SOCK_SEQPACKET, true, true},
      {"a datagram socket", SOCK_DGRAM, false, false},
      {"a socket not listening", SOCK_SEQPACKET, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_tmpdir();
    const std::string sock = dir + "/sock", notify = dir + "/notify", err = dir + "/err";
    const int lfd = socket(AF_UNIX, c.type | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    if (c.listening) {
      ASSERT_EQ(listen(lfd, 16), 0);
    }
    // Bound before the fork, so that the message of readiness has somewhere to go however quickly
    // the daemon starts.
    const int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", notify.c_str());
    ASSERT_EQ(bind(nfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Descriptor 3, kept across exec (dup2 onto itself keeps the flag).
      if (dup2(lfd, 3) != 3 || fcntl(3, F_SETFD, 0) != 0 || !std::freopen(err.c_str(), "w", stderr))
        _exit(126);
      // Set in the child, since the value must be the pid of the daemon itself; exec keeps the
      // pid, so getpid() here already gives it.
      setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      setenv("LISTEN_FDS", "1", 1);
      setenv("NOTIFY_SOCKET", notify.c_str(), 1);
      // The path only names the socket: tqd binds nothing there.
      execl(TQD_BIN, TQD_BIN, "--socket", (dir + "/unused/sock").c_str(), nullptr);
      _exit(127);
    }
    // The child has its own copy as descriptor 3. With the test's copy closed, the daemon alone
    // holds the socket open, and a connection made below is one that it has to serve.
    close(lfd);
    if (c.served) {
      pollfd p{nfd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      char buf[64] = {};
      // "READY=1" is seven bytes. One byte of buf is kept back and stays zero, so the text can be
      // compared as a C string.
      EXPECT_EQ(recv(nfd, buf, sizeof buf - 1, 0), 7);
      EXPECT_STREQ(buf, "READY=1");
      Client client(sock);
      ASSERT_TRUE(client.ok());
      EXPECT_EQ(client.call(make(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
      kill(pid, SIGTERM);
      const int status = wait_exit(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // The socket's file must outlive the daemon, which did not make it. The directory named in
      // --socket must not have been made either.
      EXPECT_TRUE(exists(sock));
      EXPECT_FALSE(exists(dir + "/unused"));
      EXPECT_NE(read_file(err).find("a socket passed by the service manager"), std::string::npos);
    } else {
      // Here the daemon has to end by itself; wait_exit would return -1 for one that had to be
      // killed, and the check of status 1 fails on that.
      const int status = wait_exit(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      const std::string said = read_file(err);
      EXPECT_NE(said.find("tqd: the passed descriptor is not a listening AF_UNIX"),
                std::string::npos)
          << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    close(nfd);
    unlink(sock.c_str());
    unlink(notify.c_str());
    unlink(err.c_str());
    rmdir(dir.c_str());
  }
}

}  // namespace

// --- tqctl dump and load ---------------------------------------------------------

namespace {

struct ToolRun {
  // The exit code, not the raw wait status; -1 when tqctl did not exit by itself.
  int status;
  std::string out, err;
};

// Runs tqctl with args; its standard output and error in files of dir.
ToolRun run_tqctl(const std::string &dir, const std::vector<std::string> &args) {
  // Fixed names in dir: two runs with the same dir must not overlap. Both files are removed again
  // before the return, so the caller's rmdir finds an empty directory.
  const std::string out = dir + "/tqctl.out", err = dir + "/tqctl.err";
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
      _exit(126);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(TQCTL_BIN));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(TQCTL_BIN, argv.data());
    _exit(127);
  }
  // The braces matter: their initializers are evaluated from left to right, so tqctl has ended
  // before its output is read. Arguments in a plain call have no such order.
  ToolRun r{wait_exit(pid), read_file(out), read_file(err)};
  r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

// Every value of the sample schema's tables, by number: [table][row][field].
std::vector<std::vector<std::vector<Bytes>>> all_values(Client &c) {
  std::vector<std::vector<std::vector<Bytes>>> out;
  for (const auto &[table, rows] : {std::pair<const char *, uint32_t>{"net", 4}, {"sys", 1}}) {
    out.emplace_back();
    for (uint32_t r = 0; r < rows; r++) {
      out.back().emplace_back();
      // Has no upper limit of its own: the get for the first number past the last field is refused
      // and ends the row. An unknown table gives rows without values in the same way.
      for (uint8_t f = 0;; f++) {
        const muxdx_pdu rsp = c.call(by_number(MUXDX_PDU_GET, table, r, f));
        if (rsp.result != MUXDX_RES_OK) break;
        // The type goes in front of the value's bytes, so two stores compare as equal only when
        // types and values both agree.
        Bytes v = raw(rsp.value_type);
        v.insert(v.end(), rsp.value, rsp.value + rsp.value_len);
        out.back().back().push_back(v);
      }
    }
  }
  return out;
}

}  // namespace

// A dump of a store whose every value differs from the schema's init, loaded
// into a fresh daemon, reproduces every value, all ten types; the dump of a
// table also serves as a schema.
TEST(TqctlDump, DumpThenLoadReproducesEveryValue) {
  const std::string dir = make_tmpdir();
  Daemon from, to;
  ASSERT_TRUE(from.ready() && to.ready());
  Client a(from.path());
  for (uint32_t r = 0; r < 4; r++) {
    const uint8_t b = static_cast<uint8_t>(r);
    const std::string n = std::to_string(r);
    // Values that are hard to carry in JSON: quotes and a backslash that need escaping, characters
    // of several bytes, floats such as 0.1f without an exact decimal form, and an infinity, which
    // JSON has no number for. The row goes into most of them, so values loaded into the wrong row
    // are noticed.
    const std::vector<muxdx_pdu> sets = {
        set_req("net", r, "enabled", TQ_TYPE_BOOL, Bytes{static_cast<uint8_t>(r % 2 == 0 ? 0 : 1)}),
        set_req("net", r, "mtu", TQ_TYPE_INT, raw<int32_t>(-1000 - static_cast<int32_t>(r))),
        set_req("net", r, "rx_bytes", TQ_TYPE_INT64, raw<int64_t>((int64_t{1} << 40) + r)),
        set_req("net", r, "hostname", TQ_TYPE_ASCII, text(("host \"" + n + "\"\\").c_str())),
        set_req("net", r, "descr", TQ_TYPE_STRING, text(("caf\xC3\xA9 \xE2\x82\xAC" + n).c_str())),
        set_req("net", r, "mode", TQ_TYPE_ENUM, text(r == 0 ? "off" : "static")),
        set_req("net", r, "mac", TQ_TYPE_MAC, Bytes{0xa0, 1, 2, 3, 4, b}),
        set_req("net", r, "gain", TQ_TYPE_FLOAT,
                raw(r == 3 ? -std::numeric_limits<float>::infinity()
                           : 0.1f * static_cast<float>(r + 1))),
        set_req("net", r, "ipv4", TQ_TYPE_IPV4, Bytes{10, 20, 30, b}),
        set_req("net", r, "ipv6", TQ_TYPE_IPV6,
                Bytes{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b}),
    };
    for (const auto &s : sets) ASSERT_EQ(a.call(s).result, MUXDX_RES_OK) << s.field;
  }
  for (const auto &s : {set_req("sys", 0, "name", TQ_TYPE_ASCII, text("box")),
                        set_req("sys", 0, "location", TQ_TYPE_STRING, text("\xE6\x9D\xB1 1\n2")),
                        set_req("sys", 0, "loglevel", TQ_TYPE_ENUM, text("debug")),
                        set_req("sys", 0, "uptime", TQ_TYPE_INT64, raw<int64_t>(INT64_MIN)),
                        set_req("sys", 0, "counter", TQ_TYPE_INT, raw<int32_t>(INT32_MAX)),
                        set_req("sys", 0, "maintenance", TQ_TYPE_BOOL, Bytes{1})})
    ASSERT_EQ(a.call(s).result, MUXDX_RES_OK) << s.field;

  const ToolRun dump = run_tqctl(dir, {"--socket", from.path(), "dump", "net", "sys"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  const std::string file = dir + "/dump.json";
  std::ofstream(file) << dump.out;
  Client b(to.path());
  // The stores must differ before the load; without this the comparison after it could pass with a
  // load that does nothing.
  ASSERT_NE(all_values(a), all_values(b));
  const ToolRun load = run_tqctl(dir, {"--socket", to.path(), "load", file});
  EXPECT_EQ(load.status, 0) << load.err;
  // Four rows of net with ten fields each and one row of sys with six: 4 * 10 + 6 = 46.
  EXPECT_EQ(load.out, "46 values set\n");
  EXPECT_EQ(all_values(a), all_values(b));

  const ToolRun sys = run_tqctl(dir, {"--socket", from.path(), "dump", "sys"});
  ASSERT_EQ(sys.status, 0) << sys.err;
  std::ofstream(file) << sys.out;
  Daemon seeded({"--schema", file});
  ASSERT_TRUE(seeded.ready()) << seeded.errors();
  Client c(seeded.path());
  // The seeded daemon has sys alone. all_values() still makes an entry for net, with empty rows,
  // so sys stays at index 1 in both results.
  EXPECT_EQ(all_values(a)[1], all_values(c)[1]);
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// Every value dump writes loads back bit for bit, with tqctl load and as a
// schema's init: the float edges (the largest, the smallest subnormal,
// negative zero, the infinities; NaN reads back as NaN), 256-byte texts and
// every value of an enumeration.
TEST(TqctlDump, DumpAndLoadAreBitExactAtTheEdges) {
  const std::string dir = make_tmpdir();
  const std::string schema = dir + "/edge.json";
  std::ofstream(schema) << R"({"tables": [{"name": "edge", "rows": 4, "fields": [
      {"name": "f", "type": "float"},
      {"name": "s", "type": "string", "max": 256},
      {"name": "a", "type": "ascii", "max": 256},
      {"name": "e", "type": "enum", "values": ["w", "x", "y", "z"]},
      {"name": "i", "type": "int"}, {"name": "l", "type": "int64"}]}]})";
  const float inf = std::numeric_limits<float>::infinity();
  // One float for each of the four rows in a round. 0.1f and 1.0f / 3 need up to nine significant
  // digits to come back unchanged. 16777217 is 2^24 + 1, which a float cannot hold, so the value
  // really stored is 16777216.
  const float rounds[][4] = {
      {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
       std::numeric_limits<float>::denorm_min(), -0.0f},
      {inf, -inf, -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min()},
      {std::numeric_limits<float>::quiet_NaN(), 0.1f, 1.0f / 3, 16777217.0f},
  };
  const char *enums[] = {"w", "x", "y", "z"};
  for (const auto &floats : rounds) {
    Daemon from({"--schema", schema}), to({"--schema", schema});
    ASSERT_TRUE(from.ready() && to.ready()) << from.errors() << to.errors();
    Client a(from.path());
    for (uint32_t r = 0; r < 4; r++) {
      // 256 bytes, exactly the field's maximum, with another letter in each row.
      const std::string ascii(256, static_cast<char>('a' + r));
      std::string utf8;
      while (utf8.size() + 3 <= 256) utf8 += "\xE2\x82\xAC";
      // The euro sign takes three bytes: 85 of them make 255, and one 'u' fills up to 256. Cutting
      // the text at 256 bytes instead would leave a broken character, which the store refuses.
      utf8 += std::string(256 - utf8.size(), 'u');
      // Even rows get INT64_MAX, which a double cannot hold exactly, so a loader that passes
      // integers through a double would alter it. Odd rows get the smallest value of both integer
      // types.
      for (const auto &q :
           {set_req("edge", r, "f", TQ_TYPE_FLOAT, raw(floats[r])),
            set_req("edge", r, "s", TQ_TYPE_STRING, text(utf8.c_str())),
            set_req("edge", r, "a", TQ_TYPE_ASCII, text(ascii.c_str())),
            set_req("edge", r, "e", TQ_TYPE_ENUM, text(enums[r])),
            set_req("edge", r, "i", TQ_TYPE_INT, raw<int32_t>(r % 2 ? INT32_MIN : -1)),
            set_req("edge", r, "l", TQ_TYPE_INT64, raw<int64_t>(r % 2 ? INT64_MIN : INT64_MAX))})
        ASSERT_EQ(a.call(q).result, MUXDX_RES_OK) << q.field << " row " << r;
    }
    auto values = [](Client &c) {
      std::vector<Bytes> out;
      for (uint32_t r = 0; r < 4; r++)
        for (uint8_t f = 0; f < 6; f++) {
          const muxdx_pdu rsp = c.call(by_number(MUXDX_PDU_GET, "edge", r, f));
          Bytes v(rsp.value, rsp.value + rsp.value_len);
          // Any NaN stands for NaN: compare it as one pattern.
          float x;
          // Field 0 is the float. NaN has many bit patterns, and a text form need not keep which
          // one it was, so each becomes the single byte 'N', which no four-byte value can equal.
          // Other floats stay as bytes, and so -0.0 and 0.0 count as different.
          if (f == 0 && v.size() == 4 && (std::memcpy(&x, v.data(), 4), std::isnan(x))) v = {'N'};
          out.push_back(v);
        }
      return out;
    };
    const ToolRun dump = run_tqctl(dir, {"--socket", from.path(), "dump", "edge"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    const std::string file = dir + "/dump.json";
    std::ofstream(file) << dump.out;
    const ToolRun load = run_tqctl(dir, {"--socket", to.path(), "load", file});
    EXPECT_EQ(load.status, 0) << load.err << dump.out;
    Client b(to.path());
    EXPECT_EQ(values(a), values(b)) << dump.out;
    // The same dump now serves as a schema: the values arrive as init at the start and not through
    // sets, and the types, maxima and members must come from the dump as well.
    Daemon seeded({"--schema", file});
    ASSERT_TRUE(seeded.ready()) << seeded.errors() << dump.out;
    Client c(seeded.path());
    EXPECT_EQ(values(a), values(c)) << dump.out;
    unlink(file.c_str());
  }
  unlink(schema.c_str());
  rmdir(dir.c_str());
}

// load checks the whole file against the store's fields before it sets
// anything: a value that does not fit sets nothing. A refusal it could not
// check first (a lock) stops it, saying where and why, and how many values
// it had set.
TEST(TqctlDump, LoadStopsAtTheFirstFailure) {
  const std::string dir = make_tmpdir();
  Daemon d;
  ASSERT_TRUE(d.ready());
  // A connection of its own, kept open to the end of the test, because a lock lasts no longer than
  // the connection that holds it.
  Client locker(d.path());
  struct Case {
    const char *name;
    std::string json;
    std::string message;  // after "tqctl: load: "
    int status;
    // 0 differs from -1: an unknown table is noticed when load asks for its lock, after the check,
    // so the message then counts "0 values set" instead of saying "nothing set".
    int set;  // values set before the failure; -1: found by the check, nothing set
  };
  // A valid value placed before the faulty field. If load set values while reading on, counter
  // would hold 7 instead of its initial 0 after a failed check.
  const std::string counter = R"({"name": "counter", "init": [7]})";
  auto sys = [&](const std::string &fields) {
    return R"({"tables": [{"name": "sys", "fields": [)" + counter + ", " + fields + "]}]}";
  };
  // The order matters: the last case does set counter to 7, so it has to follow those that expect
  // counter to be 0. There sys is locked and set before the lock on net is refused, which makes
  // one value. Status 2 means that the file's content is at fault, status 1 that the store lacks
  // something or refuses.
  const Case cases[] = {
      {"value of another type", sys(R"({"name": "name", "init": [5]})"),
       "table sys row 0 field name: expected a string", 2, -1},
      {"not one of the enumeration's values", sys(R"({"name": "loglevel", "init": ["loud"]})"),
       "table sys row 0 field loglevel: \"loud\" is not one of its values", 2, -1},
      {"text longer than the field",
       sys(R"({"name": "name", "init": [")" + std::string(33, 'n') + R"("]})"),
       "table sys row 0 field name: 33 bytes; the field holds at most 32", 2, -1},
      {"unknown field", sys(R"({"name": "nope", "init": [1]})"),
       "table sys field nope: Item not found", 1, -1},
      {"type differs from the store's", sys(R"({"name": "uptime", "type": "int", "init": [1]})"),
       "table sys field uptime: the file says \"int\", the store int64", 2, -1},
      {"init for too few rows",
       R"({"tables": [{"name": "sys", "rows": 2, "fields": [{"name": "counter", "init": [1]}]}]})",
       "table sys field counter: \"init\" has 1 values for 2 rows", 2, -1},
      {"row past the table",
       R"({"tables": [{"name": "sys", "rows": 2, "fields": [{"name": "counter", "init": 7}]}]})",
       "table sys has fewer than the file's 2 rows", 1, -1},
      {"unknown table", R"({"tables": [{"name": "nope", "fields": []}]})",
       "lock table nope: Item not found", 1, 0},
      {"table locked by another client",
       R"({"tables": [{"name": "sys", "fields": [)" + counter +
           R"(]}, {"name": "net", "fields": []}]})",
       "lock table net: Error: the daemon refused the lock (another client may hold it, or this "
       "user may not lock net)",
       1, 1},
  };
  ASSERT_EQ(locker.call(flag_req(MUXDX_PDU_LOCK, "net", 1)).result, MUXDX_RES_OK);
  const std::string file = dir + "/load.json";
  Client c(d.path());
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::ofstream(file) << tc.json;
    const ToolRun r = run_tqctl(dir, {"--socket", d.path(), "load", file});
    EXPECT_EQ(r.status, tc.status);
    // The whole of standard error is compared: one line with the place and the cause, one with
    // what was set, and nothing more.
    EXPECT_EQ(r.err, "tqctl: load: " + tc.message + "\ntqctl: load: " +
                         (tc.set < 0 ? std::string("nothing set")
                                     : std::to_string(tc.set) + " values set before the failure") +
                         "\n");
    EXPECT_EQ(r.out, "");
    if (tc.set < 0) {
      // Nothing set: counter keeps its init.
      const muxdx_pdu got = c.call(make(MUXDX_PDU_GET, "sys", 0, "counter"));
      EXPECT_EQ(Bytes(got.value, got.value + got.value_len), raw<int32_t>(0));
    }
  }
  // What was set before a failure stays set.
  const muxdx_pdu got = c.call(make(MUXDX_PDU_GET, "sys", 0, "counter"));
  // The 7 comes from the last case: sys was already set when the lock on net was refused, and load
  // does not take it back.
  EXPECT_EQ(Bytes(got.value, got.value + got.value_len), raw<int32_t>(7));
  // The text breaks off in the middle, so it is refused as a file, before a table or a field could
  // be named.
  std::ofstream(file) << "{\"tables\": [";
  const ToolRun r = run_tqctl(dir, {"--socket", d.path(), "load", file});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is not a JSON object"), std::string::npos) << r.err;
  unlink(file.c_str());
  rmdir(dir.c_str());
}
