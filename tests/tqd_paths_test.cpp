// tqd's directory walk without a daemon: a directory it makes is used
// only when the one opened again is the one it made. Something else may
// take the name between the mkdirat and the open; in a trusted parent only
// root or tqd's own user can do that, which the walk's hook stands in for.

#include "paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/listener.h"

namespace {

// What the hook does to the directory just made.
enum class Swap { kNone, kRemove, kOpenMode, kOtherOwner, kLink };

Swap swap_now = Swap::kNone;
std::string link_target;

void swap_made(int parent, const char *name) {
  switch (swap_now) {
    case Swap::kNone:
      return;
    case Swap::kRemove:
      ASSERT_EQ(unlinkat(parent, name, AT_REMOVEDIR), 0);
      return;
    case Swap::kOpenMode:
      ASSERT_EQ(unlinkat(parent, name, AT_REMOVEDIR), 0);
      ASSERT_EQ(mkdirat(parent, name, 0700), 0);
      ASSERT_EQ(fchmodat(parent, name, 0755, 0), 0);
      return;
    case Swap::kOtherOwner:
      ASSERT_EQ(unlinkat(parent, name, AT_REMOVEDIR), 0);
      ASSERT_EQ(mkdirat(parent, name, 0700), 0);
      ASSERT_EQ(fchownat(parent, name, 65534, 65534, AT_SYMLINK_NOFOLLOW), 0);
      return;
    case Swap::kLink:
      ASSERT_EQ(unlinkat(parent, name, AT_REMOVEDIR), 0);
      ASSERT_EQ(symlinkat(link_target.c_str(), parent, name), 0);
      return;
  }
}

class TrustedDirMade : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tqtest::make_temp_dir("tqd-paths");
    ASSERT_FALSE(base_.empty());
    tqd::set_after_mkdir_hook(swap_made);
  }
  void TearDown() override {
    tqd::set_after_mkdir_hook(nullptr);
    swap_now = Swap::kNone;
    ASSERT_EQ(system(("rm -rf '" + base_ + "'").c_str()), 0);
  }
  std::string base_;
};

TEST_F(TrustedDirMade, TheDirectoryOpenedMustBeTheOneMade) {
  struct Case {
    const char *what;
    Swap swap;
    bool root_only;
    const char *error;  // after the path; empty: the walk succeeds
  } cases[] = {
      {"left alone", Swap::kNone, false, ""},
      {"removed", Swap::kRemove, false, ": cannot open: No such file or directory"},
      {"replaced by one others may read", Swap::kOpenMode, false,
       ": replaced while it was being made; refused"},
      {"replaced by another user's", Swap::kOtherOwner, true,
       ": replaced while it was being made; refused"},
      {"replaced by a link to a trusted directory", Swap::kLink, false, ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && geteuid() != 0) continue;  // chown needs root
    const std::string made = base_ + "/d" + std::to_string(n);
    link_target = base_ + "/t" + std::to_string(n);
    n++;
    ASSERT_EQ(mkdir(link_target.c_str(), 0711), 0);
    ASSERT_EQ(chmod(link_target.c_str(), 0711), 0);
    swap_now = c.swap;
    tqd::MakeDirs make;
    make.create = true;
    make.mode = 0750;
    std::string shown, error;
    tqd::Fd fd = tqd::open_trusted_dir(made, make, shown, error);
    swap_now = Swap::kNone;
    struct stat st;
    if (*c.error != '\0') {
      EXPECT_FALSE(fd.ok());
      EXPECT_EQ(error, made + c.error);
      continue;
    }
    ASSERT_TRUE(fd.ok()) << error;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    if (c.swap == Swap::kLink) {
      // Walked as a link: its target keeps its own mode.
      EXPECT_EQ(shown, link_target);
      EXPECT_EQ(st.st_mode & 07777, 0711u);
    } else {
      EXPECT_EQ(shown, made);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_EQ(st.st_uid, geteuid());
    }
  }
}

}  // namespace
