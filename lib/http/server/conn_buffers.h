// What a connection needs only while it reads a head or serves a request, and the pool its
// worker lends them from.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/proto/body_drop.h"
#include "lib/http/proto/conn_rules.h"
#include "lib/http/proto/head_reader.h"
#include "lib/http/proto/limits.h"
#include "lib/http/proto/read_buffer.h"
#include "lib/http/proto/request.h"
#include "lib/http/proto/response_writer.h"
#include "lib/http/server/counters.h"
#include "lib/http/server/loop/deadlines.h"

namespace lib::http {

struct ConnBuffers {
  explicit ConnBuffers(GrowthBudget& headMemory) : read(kConnBufferBytes, &headMemory) {}

  ReadBuffer read;
  std::string write;
  Request req;
  ResponseWriter w;
  HeadScan scan;
  BodyDrop body;  // the request's unread body
  // What the reply needs of the request, taken out of it when its head was read: req's views
  // may see the body's bytes once the connection has waited for them.
  RequestFacts facts;
  Deadlines::Clock::time_point headDone;  // when the request's head was complete
};

// The buffers of one worker's connections: lent while a connection is busy, kept for the next
// one within a bound. Their heads grow through the pool, which takes the growth from the
// process's budget and notes when growth was given back, so that the worker can give the
// memory back to the system once the long heads are over. On the worker's thread only.
class BufferPool final : public GrowthBudget {
 public:
  // The buffers' heads grow within headMemory, which outlives the pool; lent is counted in
  // counters (buffersLent).
  BufferPool(GrowthBudget& headMemory, Counters& counters);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Lends a set of buffers. May throw std::bad_alloc.
  std::unique_ptr<ConnBuffers> Acquire();
  // Takes buffers back, keeping a bounded number for reuse. Never throws, so a connection can
  // give its buffers back on every way out.
  void Release(std::unique_ptr<ConnBuffers> b) noexcept;

  // The growth of a long head: taken from, and given back to, the process's budget.
  bool Take(std::size_t bytes) override { return headMemory_.Take(bytes); }
  void Give(std::size_t bytes) noexcept override {
    headMemory_.Give(bytes);
    grownGivenBack_ = true;
  }
  // True once since a buffer gave growth back: the freed memory waits in the heap for the next
  // long head until the worker gives it back to the system.
  bool TakeGrowthGivenBack() { return std::exchange(grownGivenBack_, false); }

 private:
  GrowthBudget& headMemory_;
  Counters& counters_;
  bool grownGivenBack_ = false;
  std::vector<std::unique_ptr<ConnBuffers>> free_;
};

}  // namespace lib::http
