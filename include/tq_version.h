/**
 * @file
 * tq_version.h - the version of libtq: of the headers a program was built
 * with, and of the library it runs with.
 *
 * @code
 *   if (tq_version_number() < TQ_VERSION_NUMBER)
 *     fprintf(stderr, "built with libtq %s, running with the older %s\n",
 *             TQ_VERSION_STRING, tq_version_string());
 * @endcode
 *
 * The macros are the version of this header, fixed when the program is
 * compiled; the calls are the version of the libtq.so the program runs
 * with, which may be newer. Both follow one numbering: major.minor.patch,
 * and as one number major * 10000 + minor * 100 + patch, so that versions
 * compare as numbers.
 *
 * tq.h includes this header. The build refuses to configure when these
 * macros are not the project's version. Valid C11 and C++.
 */
#ifndef TQ_VERSION_H
#define TQ_VERSION_H

#include <stdint.h>

#include "tq.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The version of these headers: major, minor and patch number. @{ */
#define TQ_VERSION_MAJOR 0
#define TQ_VERSION_MINOR 2
#define TQ_VERSION_PATCH 0
/** @} */
/** The three parts as one number, major * 10000 + minor * 100 + patch. */
#define TQ_VERSION_NUMBER (TQ_VERSION_MAJOR * 10000 + TQ_VERSION_MINOR * 100 + TQ_VERSION_PATCH)
/** The three parts as text, "major.minor.patch". */
#define TQ_VERSION_STRING "0.2.0"

/**
 * The version of the running library as text, "major.minor.patch".
 * Any thread, at any time, also before any handle is opened.
 * @return a constant string, never NULL
 */
TQ_API const char *tq_version_string(void);

/**
 * The version of the running library as major * 10000 + minor * 100 +
 * patch (0.2.0 is 200). Any thread, at any time.
 * @return the number
 */
TQ_API uint32_t tq_version_number(void);

/**
 * The same number as a signed one (the first call of its kind; programs
 * built against 0.1.0 call it). Any thread, at any time.
 * @return tq_version_number()
 */
TQ_API int32_t tq_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TQ_VERSION_H */
