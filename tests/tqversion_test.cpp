// tqversion_test.cpp - the running library's version calls against the
// project's version and the build-written macros, and the shared object
// (not only the static library the tests link) answering the same.

#include "tq_version.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <string>

namespace {

TEST(TqVersion, CallsAndMacrosSayTheProjectVersion) {
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(sscanf(TQ_PROJECT_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  const uint32_t number = major * 10000 + minor * 100 + patch;
  EXPECT_STREQ(tq_version_string(), TQ_PROJECT_VERSION);
  EXPECT_STREQ(TQ_VERSION_STRING, TQ_PROJECT_VERSION);
  EXPECT_EQ(tq_version_number(), number);
  EXPECT_EQ(static_cast<uint32_t>(TQ_VERSION_NUMBER), number);
  EXPECT_EQ(tq_version(), static_cast<int32_t>(number));
}

// A program compiled against another header still reads the version of the
// library it loads: the calls answer from libtq.so, not from the caller's
// macros.
TEST(TqVersion, SharedObjectAnswersItsOwnVersion) {
  const std::string path = std::string(TQ_BINARY_DIR) + "/libtq.so.0";
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto text = reinterpret_cast<const char *(*)(void)>(dlsym(lib, "tq_version_string"));
  auto number = reinterpret_cast<uint32_t (*)(void)>(dlsym(lib, "tq_version_number"));
  auto old = reinterpret_cast<int32_t (*)(void)>(dlsym(lib, "tq_version"));
  ASSERT_NE(text, nullptr);
  ASSERT_NE(number, nullptr);
  ASSERT_NE(old, nullptr);
  EXPECT_STREQ(text(), TQ_PROJECT_VERSION);
  EXPECT_EQ(number(), tq_version_number());
  EXPECT_EQ(old(), static_cast<int32_t>(number()));
  dlclose(lib);
}

}  // namespace
