// tqd's access rules without a daemon: loading a file (and the FILE:LINE
// of each refusal), and which request the rules let a peer make.

#include "acl.h"

#include <gtest/gtest.h>
#include <tq.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/listener.h"

namespace {

// Writes JSON rule texts to a temporary file, loads them through tqd::Acl, and checks either the
// start of the refusal message or the yes/no answer for a peer, a table and a kind of access.
// Peers are plain structs filled in by hand, so no socket or real login is needed. Googletest
// builds a new fixture, and so a new directory, for each test, while loads within one test reuse
// the same path.
class AclFile : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test writes to "/acl.json"
  // when no directory could be made.
  void SetUp() override {
    dir_ = tqtest::make_temp_dir("tqd-acl");
    ASSERT_FALSE(dir_.empty());
    file_ = dir_ + "/acl.json";
  }
  // rmdir removes only an empty directory, so the file goes first; a test that creates another
  // file in dir_ must remove it itself.
  void TearDown() override {
    unlink(file_.c_str());
    rmdir(dir_.c_str());
  }
  bool load(const std::string &text, tqd::Acl &acl, std::string &error) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() opens it. Opening truncates, so nothing of a longer earlier text remains.
    std::ofstream(file_) << text;
    return acl.load(file_, error);
  }
  std::string dir_, file_;
};

TEST_F(AclFile, BadFilesAreRefusedWithTheirLine) {
  struct Case {
    const char *text;
    const char *error;  // after "FILE"
  } cases[] = {
      {"{\"rules\": [\n  {\"table\": \"net\",,}\n]}", ":2: invalid JSON: "},
      {"[]", ":1: the ACL is an object with a list \"rules\""},
      {"{\"rules\": {}}", ":1: the ACL is an object with a list \"rules\""},
      {"{\"rules\": [],\n \"extra\": 1}", ":2: unknown key \"extra\" in the ACL"},
      {"{\"rules\": [\n  3\n]}", ":2: a rule is an object"},
      {"{\"rules\": [\n  {\"read\": {}}\n]}", ":2: a rule needs \"table\": a table name or \"*\""},
      {"{\"rules\": [\n  {\"table\": \"\"}\n]}",
       ":2: \"\" is no table name (1-63 printable ASCII characters) or \"*\""},
      {"{\"rules\": [\n  {\"table\": \"net\"},\n  {\"table\": \"net\"}\n]}",
       ":3: a second rule for table \"net\""},
      {"{\"rules\": [\n  {\"table\": \"net\",\n   \"own\": {}}\n]}",
       ":3: unknown key \"own\" in a rule"},
      {"{\"rules\": [\n  {\"table\": \"net\",\n   \"read\": [\"root\"]}\n]}",
       ":3: \"read\" and \"write\" are objects of \"users\" and \"groups\""},
      {"{\"rules\": [\n  {\"table\": \"net\",\n   \"read\": {\"users\": \"root\"}}\n]}",
       ":3: \"users\" is a list"},
      {"{\"rules\": [\n  {\"table\": \"net\", \"write\": {\"users\": [\n    0,\n    "
       "\"no-such-user-tq\"]}}\n]}",
       ":4: unknown user \"no-such-user-tq\""},
      {"{\"rules\": [\n  {\"table\": \"net\", \"write\": {\"groups\": [\n    \"*\"]}}\n]}",
       ":3: unknown group \"*\""},
      {"{\"rules\": [\n  {\"table\": \"net\", \"read\": {\"groups\": [-1]}}\n]}",
       ":2: a group is a name or a number"},
      {"{\"rules\": [\n  {\"table\": \"net\", \"read\": {\"users\": [4294967295]}}\n]}",
       ":2: user id out of range"},
      {"{\"rules\": [\n  {\"table\": \"net\", \"read\": {\"users\": [true]}}\n]}",
       ":2: a user is a name or a number"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A new Acl per case keeps a refused load from affecting the next one.
    tqd::Acl acl;
    std::string error;
    EXPECT_FALSE(load(c.text, acl, error));
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own wording after "invalid JSON: " stays free.
    EXPECT_EQ(error.rfind(file_ + c.error, 0), 0u) << error;
  }
  tqd::Acl acl;
  std::string error;
  // This path was never created. The message has no line number, as no text was read.
  EXPECT_FALSE(acl.load(dir_ + "/none.json", error));
  EXPECT_EQ(error.rfind(dir_ + "/none.json: cannot read ACL: ", 0), 0u) << error;
}

TEST_F(AclFile, RulesDecideEachKindOfRequest) {
  tqd::Acl acl;
  std::string error;
  ASSERT_TRUE(load(R"({"rules": [
    {"table": "net", "read": {"users": ["*"]}, "write": {"users": [1000], "groups": [50]}},
    {"table": "ro", "read": {"users": ["root", 1000]}},
    {"table": "*", "read": {"groups": [60]}, "write": {"groups": [60]}}]})",
                   acl, error))
      << error;
  tqd::Peer stranger{2000, 2000, 1, {}};
  tqd::Peer user{1000, 1000, 1, {}};
  // Same user and primary group as stranger, so only the supplementary 50 can make the difference;
  // it stands second, so a check of just the first entry would fail.
  tqd::Peer in_50{2000, 2000, 1, {7, 50}};
  tqd::Peer primary_60{2000, 60, 1, {}};
  tqd::Peer root{0, 0, 1, {}};
  struct Case {
    const char *what;
    // A reference, so the peers above must outlive the table.
    const tqd::Peer &peer;
    const char *table;
    uint32_t kind;
    bool allowed;
  } cases[] = {
      {"anyone gets net", stranger, "net", MUXDX_PDU_GET, true},
      {"anyone asks net's fields", stranger, "net", MUXDX_PDU_INFO, true},
      {"anyone subscribes to net", stranger, "net", MUXDX_PDU_SUBSCRIBE, true},
      {"a stranger does not set net", stranger, "net", MUXDX_PDU_SET, false},
      {"a stranger does not lock net", stranger, "net", MUXDX_PDU_LOCK, false},
      {"the user sets net", user, "net", MUXDX_PDU_SET, true},
      {"a supplementary group sets net", in_50, "net", MUXDX_PDU_SET, true},
      {"ro is read by root", root, "ro", MUXDX_PDU_GET, true},
      {"and by the user", user, "ro", MUXDX_PDU_GET, true},
      {"but written by nobody", root, "ro", MUXDX_PDU_SET, false},
      {"nor locked", user, "ro", MUXDX_PDU_LOCK, false},
      {"a table's own rule, not *", primary_60, "ro", MUXDX_PDU_GET, false},
      {"* covers other tables", primary_60, "sys", MUXDX_PDU_SET, true},
      {"by the primary group only", stranger, "sys", MUXDX_PDU_GET, false},
      {"root is no exception", root, "sys", MUXDX_PDU_GET, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // access_of turns the request kind into the access to check: get, info and subscribe pass with
    // read alone, while set and lock need write. A table's own rule replaces "*" instead of adding
    // to it: primary_60 would read "ro" through group 60 if the two were merged.
    EXPECT_EQ(acl.allows(c.peer, c.table, tqd::access_of(c.kind)), c.allowed);
  }
}

// Access is refused unless a rule grants it: a table without a rule, or a rule without "write",
// gives nothing, even to user id 0.
TEST_F(AclFile, WithoutAStarRuleOtherTablesAreRefused) {
  tqd::Acl acl;
  std::string error;
  ASSERT_TRUE(load(R"({"rules": [{"table": "net", "read": {"users": ["*"]}}]})", acl, error));
  const tqd::Peer root{0, 0, 1, {}};
  EXPECT_TRUE(acl.allows(root, "net", tqd::Acl::kRead));
  EXPECT_FALSE(acl.allows(root, "net", tqd::Acl::kWrite));
  EXPECT_FALSE(acl.allows(root, "sys", tqd::Acl::kRead));
  // A separate object, so the "net" rule loaded above cannot answer for the empty list, which
  // loads without error but grants nothing.
  tqd::Acl empty;
  ASSERT_TRUE(load(R"({"rules": []})", empty, error));
  EXPECT_FALSE(empty.allows(root, "net", tqd::Acl::kRead));
}

}  // namespace
