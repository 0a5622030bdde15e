# 32-bit ARM, hard-float EABI, Debian's g++-arm-linux-gnueabihf; tests run
# under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TQ_TARGET_TRIPLE arm-linux-gnueabihf)
set(TQ_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# The note that GCC 7.1 changed how some arguments are passed concerns
# linking with objects built by older compilers, which a build never does.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
