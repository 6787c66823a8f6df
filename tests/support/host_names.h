// What a test that uses host names needs of the machine.
#pragma once

namespace support {

// True when "localhost" resolves to an address. A Debian installation has it in /etc/hosts; a
// root made by debootstrap or mmdebstrap, and some containers, have no such file, and a test
// that needs the name skips there, saying why.
bool LocalhostResolves();

// The reason such a test gives when it skips.
inline constexpr const char* kNoLocalhost =
    "\"localhost\" does not resolve on this machine (no /etc/hosts entry)";

}  // namespace support
