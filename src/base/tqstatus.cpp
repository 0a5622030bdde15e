// tqstatus.cpp - the one mapping from a completion status and the daemon's
// result code to a tq_error (the numbers do not line up: daemon code 3 is
// TQ_ERR_ERROR, 4 is TQ_ERR_TYPE).
#include "base/tqstatus_int.h"

tq_error tq_status_to_error(int status, uint32_t result) {
  switch (status) {
    case TQTRANS_DONE:
      switch (result) {
        case MUXDX_RES_OK:
          return TQ_ERR_NONE;
        case MUXDX_RES_NOT_FOUND:
          return TQ_ERR_NOT_FOUND;
        case MUXDX_RES_TOO_LONG:
          return TQ_ERR_TOO_LONG;
        case MUXDX_RES_ERROR:
          return TQ_ERR_ERROR;
        case MUXDX_RES_TYPE:
          return TQ_ERR_TYPE;
        case MUXDX_RES_ENCODING:
          return TQ_ERR_ENCODING;
        default:
          return TQ_ERR_UNKNOWN;
      }
    case TQTRANS_TIMEOUT:
      return TQ_ERR_TIMEOUT;
    case TQTRANS_SHUTDOWN:
      return TQ_ERR_SHUTDOWN;
    default:
      return TQ_ERR_UNKNOWN;
  }
}
