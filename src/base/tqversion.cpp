// tqversion.cpp - the version of the running library: tq_version_string,
// tq_version_number and tq_version, from the same build-written header as
// the macros a program is compiled with.

#include "tq_version.h"

extern "C" {

const char *tq_version_string(void) {
  return TQ_VERSION_STRING;
}

uint32_t tq_version_number(void) {
  return TQ_VERSION_NUMBER;
}

int32_t tq_version(void) {
  return TQ_VERSION_NUMBER;
}

}  // extern "C"
