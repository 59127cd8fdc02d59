# Cross-builds the bridge for 64-bit ARM Linux (a Raspberry Pi with a 64-bit Debian-based system)
# with Debian's cross compiler and the arm64 libraries of Debian's multiarch packages
# (libsdbus-c++-dev:arm64, libgtest-dev:arm64, ...; scripts/setup.sh installs them):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Programs and tests run on this machine under qemu-user (CTest starts them through the emulator).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUORVANE_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QUORVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVANE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVANE_CROSS_TRIPLET})

# Multiarch: the arm64 libraries with their CMake and pkg-config files live in /usr/lib/<triplet>
# beside this machine's, the headers in /usr/include for both; CMAKE_LIBRARY_ARCHITECTURE makes
# every search look in the arm64 directory.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUORVANE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# The arm64 programs run here under qemu-user, with the arm64 dynamic loader and libraries of the
# multiarch packages (libc6:arm64 and the rest, in /lib/ld-linux-aarch64.so.1 and
# /usr/lib/<triplet>). Not with "-L /usr/<triplet>": that mixes the cross toolchain's C library
# with the multiarch one, and the programs hang before their first thread.
find_program(QUORVANE_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_QEMU_AARCH64})
