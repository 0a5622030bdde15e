#include <stdio.h>
#include <tq.h>
#include <tq_batch.h>

int main(int argc, char **argv) {
  tq_handle *h = tq_init_ex(argc > 1 ? argv[1] : NULL);
  if (h == NULL) return 1;
  /* The mtu of four rows: four requests sent together, one wait. */
  int32_t mtu[4] = {0};
  tq_batch_op ops[4] = {{0}};
  for (uint32_t row = 0; row < 4; row++) {
    ops[row].kind = TQ_BATCH_GET;
    ops[row].table = "net";
    ops[row].row = row;
    ops[row].field = "mtu";
    ops[row].type = TQ_TYPE_INT;
    ops[row].out = &mtu[row];
  }
  tq_error e = tq_batch_exec(h, ops, 4); /* the first failure, or TQ_ERR_NONE */
  for (uint32_t row = 0; row < 4; row++) {
    if (ops[row].result == TQ_ERR_NONE)
      printf("row %u: mtu %d\n", (unsigned)row, (int)mtu[row]);
    else
      printf("row %u: %s\n", (unsigned)row, tq_error_string(ops[row].result));
  }
  tq_destroy(h);
  return e == TQ_ERR_NONE ? 0 : 1;
}
