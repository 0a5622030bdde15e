/*
 * Takes one client through typed writes and reads, a field description, a read whose type is found
 * at run time, and finally callbacks. A failed write or description ends the program with 1.
 * Nothing waits after the subscription, so it may exit before a change is printed.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <tq.hpp>

int main(int argc, char **argv) {
  auto c = tq::client::open(argc > 1 ? argv[1] : "/tmp/tq/sock");  // result<tq::client>
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", c.message(), std::strerror(c.os_error()));
    return 1;
  }

  bool ok = c->set("net", 0, "mtu", uint32_t{1400}).ok();  // the C++ type picks the C call
  ok = ok && c->set("net", 0, "ipv4", tq::ipv4_address{10, 0, 0, 1}).ok();
  ok = ok && c->set_ascii("net", 0, "hostname", "box").ok();  // texts: set_ascii/_string/_enum
  if (!ok) return 1;
  // A failed read gives 0 here, while value() on the next line aborts on an error.
  int32_t mtu = c->get<int32_t>("net", 0, "mtu").value_or(0);
  std::string host = c->get_ascii("net", 0, "hostname").value();
  std::printf("mtu %d, hostname %s\n", static_cast<int>(mtu), host.c_str());

  tq::result<tq::field_info> fi = c->info("net", 0, "mode");  // or info("net", 0, 5)
  if (!fi) return 1;
  std::printf("mode: %s of", tq::type_name(fi->type));
  for (const std::string &v : fi->values) std::printf(" %s", v.c_str());
  std::printf("\n");

  tq::result<tq::value> any = c->get_value("net", 0, "ipv4");  // type not known in advance
  // The variant's index is the type code, so one constant both tests the type and selects the
  // alternative.
  if (any && any->index() == TQ_TYPE_IPV4) {
    const tq::ipv4_address &a = std::get<TQ_TYPE_IPV4>(*any);
    std::printf("ipv4 %u.%u.%u.%u\n", a[0], a[1], a[2], a[3]);
  }

  // Runs on a library thread, and is installed before subscribing so that the first notification
  // finds it.
  ok = c->on_notify([](std::string_view table, uint32_t row, std::string_view field) {
          std::printf("%.*s %u %.*s changed\n", static_cast<int>(table.size()), table.data(),
                      static_cast<unsigned>(row), static_cast<int>(field.size()), field.data());
        }).ok();
  ok = ok && c->subscribe("net").ok();
  ok = ok && c->on_disconnect([] { std::fprintf(stderr, "the daemon went away\n"); }).ok();
  return ok ? 0 : 1;
}
