/*
 * Counts directory entries and reads resident memory from procfs; threads are counted as the
 * entries of /proc/self/task.
 */
#include "common/proc.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include "common/stats.h"

namespace tqbench {

long count_entries(const char *path) {
  DIR *d = opendir(path);
  if (!d) return -1;
  long n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

long rss_kib() {
  FILE *f = fopen("/proc/self/statm", "re");
  if (!f) return -1;
  long size = 0, res = 0;
  if (fscanf(f, "%ld %ld", &size, &res) != 2) res = -1;
  fclose(f);
  return res * (sysconf(_SC_PAGESIZE) / 1024);
}

// Counts once before waiting, then again after each 1 ms sleep; when the polls run out, the last
// count is returned although still too high.
long tasks_settled(long want_at_most, int ms) {
  long n = count_entries("/proc/self/task");
  for (int i = 0; i < ms && n > want_at_most; ++i) {
    sleep_ns(1000000);
    n = count_entries("/proc/self/task");
  }
  return n;
}

}  // namespace tqbench
