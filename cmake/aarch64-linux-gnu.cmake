# Cross-builds the programs for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); its C and C++ libraries live under /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(arm64_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${arm64_triple}-gcc)
set(CMAKE_CXX_COMPILER ${arm64_triple}-g++)

# Headers and libraries come from the cross sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${arm64_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What runs a built program here: the user-mode emulator. A dynamic program finds its loader and
# libraries where arm64's own packages put them (scripts/setup.sh --arm64 installs them): the
# cross libraries as the emulator's root (-L) hang a program at its first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
