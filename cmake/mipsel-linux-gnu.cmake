# Cross build for the shipped target: 32-bit little-endian MIPS, Debian's
# mipsel-linux-gnu compilers. Target libraries come from the sysroot that
# tools/mipsel-sysroot.sh lays out (default build/mipsel-sysroot, or the
# HVCORE_MIPSEL_SYSROOT environment variable); executables run under
# qemu-mipsel, so ctest and GoogleTest discovery work unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(DEFINED ENV{HVCORE_MIPSEL_SYSROOT})
  set(_hv_sysroot "$ENV{HVCORE_MIPSEL_SYSROOT}")
else()
  get_filename_component(_hv_sysroot "${CMAKE_CURRENT_LIST_DIR}/../build/mipsel-sysroot" ABSOLUTE)
endif()
# The compiler's own libc and libstdc++.
set(_hv_libc /usr/mipsel-linux-gnu)

set(CMAKE_FIND_ROOT_PATH "${_hv_sysroot}" "${_hv_libc}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Architecture-specific headers of the unpacked packages (OpenSSL's
# configuration); the cross compiler only knows its own multiarch folders.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${_hv_sysroot}/usr/include/mipsel-linux-gnu")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${_hv_sysroot}/usr/include/mipsel-linux-gnu")

# Without a 64-bit off_t/ino_t, readdir on a 32-bit target fails with
# EOVERFLOW on file systems with 64-bit inode numbers.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# 64-bit atomics are library calls on 32-bit MIPS; linked only where used.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")
# A program linked against one of our shared libraries (the test kit) needs
# the libraries that one needs found in the sysroot, which the cross linker
# does not search by itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${_hv_sysroot}/usr/lib/mipsel-linux-gnu:${_hv_sysroot}/lib/mipsel-linux-gnu")

# The emulator's settings are passed as environment variables because qemu
# hands its environment on to the guest: a target program that starts another
# one (through the exec helper in the emulator's prefix folder, see
# tools/qemu-exec.c) passes them on too. The cross libc's folder comes first on
# the guest's library path: otherwise a host with Debian's multiarch mipsel
# libc hands the guest loader that libc from its cache, which crashes at the
# first thread start.
find_program(HVCORE_QEMU_MIPSEL qemu-mipsel REQUIRED)
find_program(HVCORE_ENV env REQUIRED)
set(_hv_prefix "${_hv_sysroot}/qemu-prefix")
if(NOT EXISTS "${_hv_prefix}/etc/ld.so.preload")
  set(_hv_prefix "${_hv_libc}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${HVCORE_ENV}" "QEMU_LD_PREFIX=${_hv_prefix}"
  "QEMU_SET_ENV=LD_LIBRARY_PATH=${_hv_libc}/lib:${_hv_sysroot}/usr/lib/mipsel-linux-gnu:${_hv_sysroot}/lib/mipsel-linux-gnu"
  "${HVCORE_QEMU_MIPSEL}")
