// What this process holds, read from /proc/self: descriptors, threads and
// resident memory, for the suites that measure what an open handle costs.
#pragma once

namespace tqbench {

// Entries of a directory (without "." and ".."), or -1.
long count_entries(const char *path);
// Resident set size in KiB, or -1.
long rss_kib();
// Threads of this process once they are at most want_at_most (waiting up
// to ms for threads that are ending).
long tasks_settled(long want_at_most, int ms);

}  // namespace tqbench
