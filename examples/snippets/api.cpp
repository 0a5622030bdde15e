/*
 * Writes a field and reads it back; the client closes itself on every return.
 */
#include <cstdio>
#include <cstring>
#include <tq.hpp>

int main(int argc, char **argv) {
  auto c = tq::client::open(argc > 1 ? argv[1] : nullptr);  // result<tq::client>
  if (!c) {
    std::fprintf(stderr, "cannot connect: %s\n", std::strerror(c.os_error()));
    return 1;
  }
  // The u suffix makes the argument unsigned, like the uint32_t read below.
  if (auto set = c->set("net", 0, "mtu", 1400u); !set) {
    std::fprintf(stderr, "set: %s\n", set.message());
    return 1;
  }
  tq::result<uint32_t> mtu = c->get<uint32_t>("net", 0, "mtu");
  std::printf("mtu %u\n", static_cast<unsigned>(mtu.value()));  // value() of an error aborts
}
