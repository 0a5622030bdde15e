// Checks that the installed tq.hpp compiles and links with the shared
// library.
#include <cstdio>
#include <cstring>
#include <tq.hpp>

int main(int argc, char **argv) {
  const char *missing = argc > 1 ? argv[1] : "/nonexistent/tq-consumer/sock";
  tq::result<tq::client> c = tq::client::open(missing);
  if (c.ok() || std::strcmp(c.message(), tq_error_string(c.error())) != 0) {
    std::fprintf(stderr, "consumer_cpp: unexpected result of open\n");
    return 1;
  }
  std::puts("consumer_cpp: ok");
  return 0;
}
