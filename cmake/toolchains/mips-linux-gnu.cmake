# 32-bit big-endian MIPS (o32), Debian's g++-mips-linux-gnu; tests run
# under qemu-mips.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(TQ_TARGET_TRIPLE mips-linux-gnu)
set(TQ_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
