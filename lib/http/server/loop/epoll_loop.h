// The loop on Linux: one epoll set per worker, in which every connection is registered once,
// edge-triggered, for input (and room once a write has had to wait for it), a listening socket
// level-triggered, and an eventfd that other threads write to wake it.
#pragma once

#include "lib/http/server/loop/loop.h"

namespace lib::http {

class EpollLoop final : public Loop {
 public:
  EpollLoop();
  ~EpollLoop() override;

  Outcome startup() const override { return error_ != 0 ? net::SystemFailure(error_) : Outcome{}; }

  bool TellsOfInputUnasked() const override { return true; }
  bool RepeatsListenerReadiness() const override { return true; }
  Outcome Register(net::NativeSocket fd, Source& s, bool listening) override;
  void Unregister(net::NativeSocket fd) override;
  void Watch(Source& s, net::NativeSocket fd, WaitFor what) override;
  void Close(net::NativeSocket fd) noexcept override;

 private:
  bool poll(Clock::duration timeout) override;
  void wake() override;

  int epfd_ = -1;
  int wakeFd_ = -1;
  int error_ = 0;
};

}  // namespace lib::http
