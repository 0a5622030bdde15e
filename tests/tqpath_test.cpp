// The clients' check of the directories on the way to a daemon socket,
// alone and through tq_open and tq_async_open. Directories and links of
// another user ("nobody") need root: those cases skip otherwise.

#include "wire/tqpath_int.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/stat.h>
#include <tq.h>
#include <tq_async.h>
#include <tq_open.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/impostor.h"
#include "support/listener.h"
#include "wire/tqpeer_int.h"

namespace {

// Standard error while fn runs.
template <typename Fn>
std::string stderr_of(Fn fn) {
  // Anything already buffered goes out first, so the file ends up holding only what is written
  // while fn runs.
  fflush(stderr);
  const std::string file = tqtest::make_temp_dir("tqpath-err") + "/err";
  // Output is redirected at descriptor 2 rather than at the stream, so direct writes to the
  // descriptor are caught too. The duplicate keeps the original target for restoring below.
  const int saved = dup(2);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  char buf[4096];
  const int in = open(file.c_str(), O_RDONLY);
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(in);
  unlink(file.c_str());
  // Cutting the path at its last slash gives the temporary directory. rmdir takes only an empty
  // one, so the file has to be unlinked first.
  rmdir(file.substr(0, file.rfind('/')).c_str());
  return text;
}

// Builds a tree under a fresh base_ in which owner and mode of each entry are set exactly. Giving
// entries to another user takes root, hence the skip in SetUp, after which the test body does not
// run.
class TqPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tqtest::other_user(&nobody_, &nogroup_)) GTEST_SKIP() << tqtest::kNeedRoot;
    base_ = tqtest::make_temp_dir("tqpath");
    // The mode is set explicitly so that base_ itself is not writable by group or others;
    // otherwise it could cause a refusal meant to come from an entry below it.
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // base_ is still empty when SetUp skipped, as TearDown runs even then.
    if (!base_.empty()) {
      EXPECT_EQ(system(("rm -rf '" + base_ + "'").c_str()), 0);
    }
  }
  // The mode is applied by chmod because mkdir's is reduced by the umask: under 022, a requested
  // 0777 would become 0755 and the world-writable case would test nothing.
  std::string dir(const std::string &name, uid_t owner, mode_t mode) {
    const std::string d = base_ + "/" + name;
    EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(chown(d.c_str(), owner, owner == 0 ? 0 : nogroup_), 0);
    EXPECT_EQ(chmod(d.c_str(), mode), 0);
    return d;
  }
  // lchown changes the owner of the link itself; chown would follow it and change the target
  // instead. The target text is stored as given, so a relative one resolves from base_.
  std::string link(const std::string &name, const std::string &to, uid_t owner) {
    const std::string l = base_ + "/" + name;
    EXPECT_EQ(symlink(to.c_str(), l.c_str()), 0);
    EXPECT_EQ(lchown(l.c_str(), owner, owner == 0 ? 0 : nogroup_), 0);
    return l;
  }
  uid_t nobody_ = 0;
  gid_t nogroup_ = 0;
  std::string base_;
};

TEST_F(TqPath, DirectoriesOthersCouldChangeAreRefused) {
  const std::string others = dir("others", nobody_, 0755);
  const std::string group_w = dir("groupw", 0, 0775);
  const std::string sticky = dir("sticky", 0, 01777);
  const std::string world = dir("world", 0, 0777);
  const std::string own = dir("own", 0, 0755);
  const std::string sub = own + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // The two links separate the causes: olink belongs to the other user but leads to a directory of
  // root, rlink is the reverse. A refusal therefore names the link in the first case and the
  // target directory in the second.
  const std::string others_link = link("olink", own, nobody_);
  const std::string root_link = link("rlink", others, 0);
  const std::string relative_link = link("rel", "own/sub", 0);
  const uint32_t any = TQ_PEER_ANY;
  const std::string nobody_text = "owned by uid " + std::to_string(nobody_);
  struct Case {
    const char *what;
    std::string sock;
    uint32_t peer;
    int expected;
    std::string said;  // in the one line; empty: nothing said
  } cases[] = {
      {"root's directories", sub + "/sock", any, 0, ""},
      {"a sticky directory", sticky + "/sock", any, 0, ""},
      {"another user's directory", others + "/sock", any, EPERM,
       others + " is a directory " + nobody_text + " with mode 0755"},
      {"the required daemon's user's directory", others + "/sock", nobody_, 0, ""},
      {"a group-writable directory", group_w + "/sock", any, EPERM,
       group_w + " is a directory owned by uid 0 with mode 0775"},
      {"a world-writable directory, not sticky", world + "/sock", any, EPERM,
       world + " is a directory owned by uid 0 with mode 0777"},
      {"another user's link", others_link + "/sock", any, EPERM,
       others_link + " is a symbolic link " + nobody_text},
      {"root's link to another user's directory", root_link + "/sock", any, EPERM,
       others + " is a directory " + nobody_text},
      {"root's relative link", relative_link + "/sock", any, 0, ""},
      {"a missing directory", own + "/none/sock", any, ENOENT, own + "/none"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int r = -1;
    int after = 0;
    // errno is copied inside the lambda, right after the call, because the calls that restore and
    // read back standard error may change it.
    const std::string said = stderr_of([&] {
      // A marker that differs from each expected result (0, EPERM, ENOENT), so an errno left
      // behind by the check would show.
      errno = EBADMSG;
      r = tq_path_check(c.sock.c_str(), c.peer);
      after = errno;
    });
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(after, EBADMSG);  // the result says it all; errno is the caller's
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
}

// The option refuses before connecting; without it the same socket is
// connected; a record of the first header's size is still taken.
TEST_F(TqPath, OpenCallsRefuseAnUnsafePathWhenAsked) {
  const std::string others = dir("others", nobody_, 0777);
  const std::string sock = others + "/sock";
  // With a live listener, the refusal below cannot be mistaken for a failed connect. Nothing
  // accepts here: a connect completes once it is queued in the backlog.
  const int lfd = tqtest::listen_seqpacket(sock);
  ASSERT_GE(lfd, 0);
  tq_open_options o;
  tq_open_options_init(&o);
  o.path = sock.c_str();
  o.require_safe_path = 1;
  tq_open_status st;
  EXPECT_EQ(tq_open(&o, &st), nullptr);
  EXPECT_EQ(st.outcome, TQ_OPEN_UNSAFE_PATH);
  EXPECT_EQ(st.error, TQ_ERR_ERROR);
  EXPECT_EQ(st.sys_errno, EPERM);
  o.require_safe_path = 0;
  tq_handle *h = tq_open(&o, &st);
  EXPECT_NE(h, nullptr);
  tq_destroy(h);
  o.require_safe_path = 1;
  // The size ends right after callback_stack_size, so require_safe_path lies outside the record.
  // It is still set to 1, and the open succeeds only if that value is ignored.
  o.size = offsetof(tq_open_options, callback_stack_size) + sizeof(uint32_t);
  h = tq_open(&o, &st);  // an older caller knows no such member
  EXPECT_NE(h, nullptr) << st.outcome;
  tq_destroy(h);

  tq_async_options ao;
  tq_async_options_init(&ao);
  ao.path = sock.c_str();
  ao.require_safe_path = 1;
  // Both start out clear, so the values checked afterwards must come from the call, which reports
  // through err and errno instead of a status record.
  tq_error err = TQ_ERR_NONE;
  errno = 0;
  EXPECT_EQ(tq_async_open(&ao, &err), nullptr);
  EXPECT_EQ(err, TQ_ERR_ERROR);
  EXPECT_EQ(errno, EPERM);
  ao.require_safe_path = 0;
  tq_async *a = tq_async_open(&ao, &err);
  EXPECT_NE(a, nullptr);
  tq_async_close(a);
  close(lfd);
}

}  // namespace
