// Scratch buffers for building JSON text, reused across requests and threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace lib::json {

// A buffer that grew beyond this many bytes is freed when handed back, not pooled.
inline constexpr std::size_t kMaxPooledScratchBytes = 64 * 1024;

// At most this many idle buffers wait in the shared pool; more are freed.
inline constexpr std::size_t kMaxPooledScratchBuffers = 64;

// Holds an empty string buffer taken from a pool shared by all threads and hands it back when
// destroyed, so steady-state encoding allocates nothing. Safe to use from any number of threads
// at once; one Scratch belongs to one thread at a time. The caller must not keep references to
// buffer() past the Scratch's life.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The buffer: empty when this Scratch was made, and this Scratch's alone until it is destroyed.
  std::string& buffer() { return *buffer_; }

 private:
  std::unique_ptr<std::string> buffer_;
};

}  // namespace lib::json
