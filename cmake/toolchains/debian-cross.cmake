# Shared part of the toolchain files for Debian's cross compilers
# (g++-<triple>). The including file sets TQ_TARGET_TRIPLE (the compiler
# prefix, also the name of the target's library root /usr/<triple>) and
# TQ_QEMU (the qemu-user program that runs the target's binaries).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TQ_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TQ_TARGET_TRIPLE}-g++)

# Libraries, headers and packages come from the target's root only; the
# build's own programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TQ_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and test discovery) run the target's programs through qemu-user,
# which finds the target's dynamic loader and C library under -L.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TQ_QEMU} -L /usr/${TQ_TARGET_TRIPLE})
