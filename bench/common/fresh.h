// Figures taken in a process of their own: what handles cost in a fresh
// process (this program started again with --footprint, so that nothing
// else ran before the handles: no freed heap, no cached thread stacks, no
// malloc arenas of earlier threads), and the system calls of a client per
// call (a forked child, traced).
#pragma once

#include <cmath>
#include <functional>
#include <string>

namespace tqbench {

// What one handle added to a fresh process, once every handle of the run
// was connected and had answered a call; NAN when something failed.
struct Footprint {
  double vm_kib = NAN, rss_kib = NAN, threads = NAN, fds = NAN;
};

// The kinds of handle a footprint is taken of.
enum class HandleKind {
  kBlocking,    // tq_init_ex, one tq_get_int
  kBlockingCb,  // the same with a subscriber callback and a subscription
  kAsync,       // tq_async_open, one tq_async_get
};

// Runs this program again as `tqbench --footprint KIND SOCKET COUNT OUT`
// and reads its figures: count handles of kind to the peer at socket, with
// glibc's default malloc arenas, or with MALLOC_ARENA_MAX=1 when one_arena.
// dir is a directory for the child's output file.
Footprint fresh_footprint(HandleKind kind, const std::string &socket, int count, bool one_arena,
                          const std::string &dir);

// The child's side: main() calls it for --footprint; argv[2..5] as above.
int footprint_main(int argc, char **argv);

// System calls the calling process makes per call(), counted in a forked
// child that runs setup() and then call() n times while its parent traces
// it (every system call between two markers counts). NAN when the child
// cannot be traced or a call fails.
double syscalls_per_call(const std::function<bool()> &setup, const std::function<bool()> &call,
                         int n);

}  // namespace tqbench
