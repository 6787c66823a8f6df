# Read by cpack for a cross-built package: dpkg-shlibdeps finds the target architecture's
# libraries, and their dependency information, among the multiarch packages of that
# architecture (libc6:arm64 and the others that scripts/setup.sh --arm64 installs).
set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
