// The loop on Asio: what Windows runs (its completion ports), and what builds and runs on Linux
// too, so that the server above the loop is tested against both backends there. Each registered
// socket becomes an Asio socket of this loop's io_context; a wait the loop cannot answer from
// its facts asks Asio for one readiness wait, whose end sets the fact. One accept loop hands
// what it accepts to the workers: a socket can be bound to one completion port only, and an
// accepted socket crosses to its worker before any is bound to it.
#pragma once

#include <memory>
#include <unordered_map>

#include "lib/http/server/loop/loop.h"

namespace lib::http {

class AsioLoop final : public Loop {
 public:
  AsioLoop();
  ~AsioLoop() override;

  Outcome startup() const override;
  bool SharesListener() const override { return false; }
  Outcome Register(net::NativeSocket fd, Source& s, bool listening) override;
  void Unregister(net::NativeSocket fd) override;
  void Watch(Source& s, net::NativeSocket fd, WaitFor what) override;
  void Close(net::NativeSocket fd) noexcept override;

 private:
  struct Impl;
  bool poll(Clock::duration timeout) override;
  void wake() override;

  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http
