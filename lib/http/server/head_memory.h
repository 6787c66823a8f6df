// The memory that request heads may grow their buffers into: one budget for the whole process.
// A head may take a mebibyte, and the number of connections has no limit of its own, so without
// it a few hundred connections sending long heads take a replica past its memory limit, and it
// is killed with every client it serves. A head that would go past the budget is answered as a
// head too large.
#pragma once

#include <atomic>
#include <cstddef>

#include "lib/http/proto/read_buffer.h"
#include "lib/os/memory_limit.h"

namespace lib::http {

class HeadMemory final : public GrowthBudget {
 public:
  struct Figures {
    std::size_t limit = 0;
    std::size_t used = 0;     // held by buffers now
    std::size_t peak = 0;     // the most held at once
    std::size_t refused = 0;  // heads refused room, answered as too large
  };

  explicit HeadMemory(std::size_t limit) : limit_(limit) {}

  // The budget of a process that may use limit: half of a control group's limit, as the rest
  // holds the connections' own buffers, the threads' stacks and what the allocator keeps; a
  // quarter of the machine's memory where no group limits it, as others share the machine.
  // Without either, no budget.
  static std::size_t For(const os::MemoryLimit& limit);

  // Any thread; only when a buffer grows or gives its growth back, never per request.
  bool Take(std::size_t bytes) override;
  void Give(std::size_t bytes) noexcept override;

  Figures figures() const;

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> refused_{0};
};

}  // namespace lib::http
