// The peer credentials of a socket, the clients' peer check and user
// names resolved to ids.

#include "wire/tqpeer_int.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TqPeer, UidOfAConnectedSocketIsTheKernelsCredential) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  uint32_t uid = 0;
  EXPECT_EQ(tq_peer_uid(sv[0], &uid), 0);
  EXPECT_EQ(uid, getuid());
  uint32_t peer = 0;
  EXPECT_EQ(tq_peer_check(sv[0], getuid(), "p", &peer), 0);
  EXPECT_EQ(peer, getuid());
  EXPECT_EQ(tq_peer_check(sv[0], getuid() + 1, "p", &peer), EACCES);
  EXPECT_EQ(peer, getuid());
  // No check asked for: nothing is read, even from a bad descriptor.
  EXPECT_EQ(tq_peer_check(-1, TQ_PEER_ANY, nullptr, &peer), 0);
  EXPECT_EQ(peer, TQ_PEER_ANY);
  close(sv[0]);
  close(sv[1]);
}

TEST(TqPeer, CredentialsThatCannotBeReadFailTheCheck) {
  uint32_t peer = 0;
  EXPECT_EQ(tq_peer_uid(-1, &peer), EBADF);
  EXPECT_EQ(peer, TQ_PEER_ANY);
  EXPECT_EQ(tq_peer_check(-1, 0, nullptr, &peer), EBADF);
  // A socket that is not connected has no peer.
  const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(s, 0);
  EXPECT_NE(tq_peer_check(s, 0, nullptr, &peer), 0);
  close(s);
}

TEST(TqPeer, UserNamesAndNumbers) {
  const passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name;
  struct Case {
    std::string text;
    int result;
    uint32_t uid;
  } cases[] = {
      {name, 0, static_cast<uint32_t>(getuid())},
      {"root", 0, 0},
      {"4242", 0, 4242},
      {"0", 0, 0},
      {"4294967294", 0, 4294967294u},
      {"4294967295", ENOENT, 0},  // the "no user" value itself
      {"99999999999", ENOENT, 0},
      {"12ab", ENOENT, 0},
      {"-1", ENOENT, 0},
      {"", ENOENT, 0},
      {"no-such-user-tq", ENOENT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t uid = 7;
    EXPECT_EQ(tq_user_uid(c.text.c_str(), &uid), c.result);
    if (c.result == 0) {
      EXPECT_EQ(uid, c.uid);
    }
  }
}

}  // namespace
