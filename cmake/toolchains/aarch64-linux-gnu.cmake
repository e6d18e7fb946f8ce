# AArch64 build with Debian's GNU cross compiler. The phone build uses the Android NDK's
# toolchain file instead; this one links the four libraries for the phone's processor against
# Debian's arm64 packages, so that they can be run under user-mode emulation.
#
# Libraries of the target are searched in the cross compiler's own folder (C and C++ runtime,
# OpenMP) and under "/", where the arm64 packages installed beside the amd64 ones
# (`dpkg --add-architecture arm64`, then e.g. libraw-dev:arm64) put theirs:
# /usr/lib/aarch64-linux-gnu, with the headers in /usr/include. The build machine's own
# libraries lie in /usr/lib/x86_64-linux-gnu, which a search for this architecture skips.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
