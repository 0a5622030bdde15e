/*
 * batch_rows.c - reads every row of a table with one batch.
 *
 * A program that needs many fields at start-up sends all of the gets at
 * once with tq_batch_exec and waits once, instead of paying a round trip
 * per field. Rows past the end of the table answer "Item not found", so
 * the program asks for more rows than it expects and stops at the first
 * that is not there.
 *
 *   batch_rows [SOCKET]     (default: TQ_DEFAULT_SOCKET_PATH)
 *
 * It expects the sample table "net" that tqd serves by default.
 */
#include <stdio.h>
#include <string.h>
#include <tq.h>
#include <tq_batch.h>

#define MAX_ROWS 8
#define FIELDS 3 /* enabled, mtu, hostname */

struct row {
  uint8_t enabled;
  uint32_t mtu;
  char hostname[64];
};

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : NULL;
  tq_handle *h = tq_init_ex(path);
  if (!h) {
    fprintf(stderr, "batch_rows: cannot connect to %s\n", path ? path : TQ_DEFAULT_SOCKET_PATH);
    return 1;
  }

  struct row rows[MAX_ROWS];
  tq_batch_op ops[MAX_ROWS * FIELDS];
  memset(rows, 0, sizeof rows);
  memset(ops, 0, sizeof ops);
  for (uint32_t r = 0; r < MAX_ROWS; r++) {
    tq_batch_op *op = &ops[r * FIELDS];
    for (int f = 0; f < FIELDS; f++) {
      op[f].kind = TQ_BATCH_GET;
      op[f].table = "net";
      op[f].row = r;
    }
    op[0].field = "enabled";
    op[0].type = TQ_TYPE_BOOL;
    op[0].out = &rows[r].enabled;
    op[1].field = "mtu";
    op[1].type = TQ_TYPE_INT;
    op[1].out = &rows[r].mtu;
    op[2].field = "hostname";
    op[2].type = TQ_TYPE_ASCII;
    op[2].out = rows[r].hostname;
    op[2].size = sizeof rows[r].hostname - 1; /* room for a closing NUL */
  }

  /* One call; every operation carries its own result. */
  (void)tq_batch_exec(h, ops, MAX_ROWS * FIELDS);

  int status = 0;
  uint32_t n = 0;
  for (; n < MAX_ROWS; n++) {
    const tq_batch_op *op = &ops[n * FIELDS];
    if (op[0].result == TQ_ERR_NOT_FOUND) break; /* past the last row */
    for (int f = 0; f < FIELDS; f++) {
      if (op[f].result != TQ_ERR_NONE) {
        fprintf(stderr, "batch_rows: net[%u].%s: %s\n", (unsigned)n, op[f].field,
                tq_error_string(op[f].result));
        status = 1;
      }
    }
    printf("net[%u] enabled=%u mtu=%u hostname=\"%s\"\n", (unsigned)n, (unsigned)rows[n].enabled,
           (unsigned)rows[n].mtu, rows[n].hostname);
  }
  printf("%u rows read with one batch of %d gets\n", (unsigned)n, MAX_ROWS * FIELDS);
  if (n == 0) status = 1;
  tq_destroy(h);
  return status;
}
