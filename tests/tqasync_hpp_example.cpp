// The example at the top of tq_async.hpp, as it stands there, built as
// C++17 with every warning an error: the header serves C++17 programs and
// its example compiles as shown. Run without a daemon it stops at the
// open (exit 1).
#include <poll.h>

#include <cstdio>

#include "tq_async.hpp"

int main() {
  tq::async_options o;
  o.path = "/tmp/tq/sock";
  auto c = tq::async_client::open(o);
  if (!c) return 1;
  auto id = c->get<int32_t>("net", 0, "mtu", [](tq::result<int32_t> mtu) {
    if (mtu) std::printf("%d\n", *mtu);
  });
  if (!id) return 1;
  pollfd p{c->fd(), POLLIN, 0};
  while (poll(&p, 1, -1) >= 0 && c->process() >= 0) {
  }
  return 0;
}
