# Cross build for the 32-bit ARM unit (Debian multiarch armhf libraries).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# A 64-bit time_t (and with it, as glibc requires, a 64-bit off_t): with the
# 32-bit default every clock reading wraps in January 2038, within the
# service life of a unit.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Tests run under qemu-arm with the multiarch root: the dynamic loader and the
# libc it finds through the ld.so cache are then both those of libc6:armhf.
# (The cross toolchain's root, /usr/arm-linux-gnueabihf, would pair its own
# loader with the multiarch libc, a different build, which crashes at the
# first thread.) Tests start this build's programs through the same command.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
