// hello.cpp - the C++ interface of libtq (tq.hpp) in one page.
//
// Opens a connection to the store, writes and reads fields, asks for a
// field's description, and waits for a change that a second connection
// makes to a subscribed table.
//
//   hello_cpp [SOCKET]     (default: TQ_DEFAULT_SOCKET_PATH)
//
// It expects the sample tables that tqd serves by default.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <tq.hpp>

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : nullptr;
  tq::result<tq::client> c = tq::client::open(path);
  if (!c) {
    std::fprintf(stderr, "hello_cpp: cannot connect: %s\n", c.message());
    return 1;
  }
  bool ok = true;
  auto check = [&](const char *what, const auto &r) {
    if (!r.ok()) {
      std::fprintf(stderr, "hello_cpp: %s: %s\n", what, r.message());
      ok = false;
    }
    return r.ok();
  };

  // Typed values: the C++ type picks the C call.
  check("set mtu", c->set("net", 0, "mtu", uint32_t{1500}));
  if (auto mtu = c->get<uint32_t>("net", 0, "mtu"); check("get mtu", mtu))
    std::printf("net 0 mtu = %u\n", static_cast<unsigned>(*mtu));
  check("set addr", c->set("net", 0, "ipv4", tq::ipv4_address{192, 168, 1, 10}));
  if (auto a = c->get<tq::ipv4_address>("net", 0, "ipv4"); check("get addr", a))
    std::printf("net 0 ipv4 = %u.%u.%u.%u\n", (*a)[0], (*a)[1], (*a)[2], (*a)[3]);
  check("set hostname", c->set_ascii("net", 0, "hostname", "hello-cpp"));
  if (auto host = c->get_ascii("net", 0, "hostname"); check("get hostname", host))
    std::printf("net 0 hostname = %s\n", host->c_str());

  // A field's description, with an enumeration's values split up.
  if (auto fi = c->info("net", 0, "mode"); check("info mode", fi)) {
    std::printf("net 0 mode: %s, length %u, values:", tq::type_name(fi->type), fi->length);
    for (const std::string &v : fi->values) std::printf(" %s", v.c_str());
    std::printf("\n");
  }

  // A change made by another connection reaches this one's callback. The
  // callback runs on a library thread; the main thread waits for it.
  std::mutex m;
  std::condition_variable cv;
  bool seen = false;
  check("on_notify",
        c->on_notify([&](std::string_view table, uint32_t row, std::string_view field) {
          std::printf("notified: %.*s row %u field %.*s changed\n", static_cast<int>(table.size()),
                      table.data(), static_cast<unsigned>(row), static_cast<int>(field.size()),
                      field.data());
          std::fflush(stdout);
          std::lock_guard<std::mutex> g(m);
          seen = true;
          cv.notify_all();
        }));
  check("subscribe", c->subscribe("net"));
  {
    auto other = tq::client::open(path);
    if (check("second connection", other)) check("other set", other->set("net", 2, "mtu", 9000));
  }  // the second connection closes here
  {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(5), [&] { return seen; })) {
      std::fprintf(stderr, "hello_cpp: no notification within 5 s\n");
      ok = false;
    }
  }
  if (auto now = c->get<int32_t>("net", 2, "mtu"); check("get after notification", now))
    std::printf("net 2 mtu is now %d\n", *now);
  check("unsubscribe", c->unsubscribe("net"));
  return ok ? 0 : 1;  // the client closes itself, removing its callback first
}
