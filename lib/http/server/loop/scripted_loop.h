// A loop for tests: its sockets are made up, what their peers do is told to it event by event
// (bytes, the end of the input, a reset, room to write), and its clock moves only when told.
// A test drives real connection tasks through any order of events, one pass at a time, on its
// own thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "lib/http/server/loop/loop.h"

namespace lib::http {

class ScriptedLoop final : public Loop {
 public:
  ScriptedLoop();

  // A new made-up connected socket, with room for any number of bytes to be written.
  net::NativeSocket NewSocket();

  // What the peer of fd does; the loop hears of it on its next pass.
  void Input(net::NativeSocket fd, std::string_view bytes);
  void EndInput(net::NativeSocket fd);
  void Reset(net::NativeSocket fd);
  // Lets fd take at most bytes more before a write would block; unlimited when SIZE_MAX.
  void Room(net::NativeSocket fd, std::size_t bytes);
  // Moves the clock on.
  void Advance(Clock::duration d) { now_ += d; }

  // Passes until one has nothing to do: no event, no posted work, nothing ready, no deadline
  // due. Returns how many ran; stops after limit (a connection that never settles).
  int Settle(int limit = 1000);

  // What was written to fd, and what became of it.
  const std::string& Output(net::NativeSocket fd) const { return sockets_.at(fd).output; }
  bool Closed(net::NativeSocket fd) const { return sockets_.at(fd).closed; }
  bool SendingEnded(net::NativeSocket fd) const { return sockets_.at(fd).sendEnded; }
  bool Registered(net::NativeSocket fd) const { return sockets_.at(fd).source != nullptr; }
  // Reads, on any socket, that found nothing to read.
  int EmptyReads() const { return emptyReads_; }
  // Drops what is kept of a closed socket, so a test that makes thousands does not pile them up.
  void Forget(net::NativeSocket fd) {
    if (sockets_.at(fd).closed) sockets_.erase(fd);
  }

  Clock::time_point Now() const override { return now_; }
  // As epoll: a registration tells what is already there, and every event after it.
  bool TellsOfInputUnasked() const override { return true; }
  Outcome Register(net::NativeSocket fd, Source& s, bool listening) override;
  void Unregister(net::NativeSocket fd) override;
  IoResult Receive(net::NativeSocket fd, std::span<char> room) override;
  IoResult Send(net::NativeSocket fd, std::string_view bytes) override;
  bool ShutdownSend(net::NativeSocket fd) override;
  void ShutdownBoth(net::NativeSocket fd) override;
  void SetNoDelay(net::NativeSocket) override {}
  std::string PeerText(net::NativeSocket fd) override;
  void Close(net::NativeSocket fd) noexcept override;

 private:
  struct Peer {
    std::string input;  // sent by the peer, not read yet
    bool ended = false;
    bool reset = false;
    std::size_t room = SIZE_MAX;
    std::string output;
    bool sendEnded = false;
    bool closed = false;
    Source* source = nullptr;
    // What the next pass tells the socket's source.
    bool inputEvent = false;
    bool roomEvent = false;
    bool endEvent = false;
  };

  bool poll(Clock::duration timeout) override;
  void wake() override { woken_ = true; }
  Peer& peer(net::NativeSocket fd) { return sockets_.at(fd); }

  std::map<net::NativeSocket, Peer> sockets_;
  net::NativeSocket next_ = 1000;
  Clock::time_point now_;
  bool woken_ = false;
  int emptyReads_ = 0;
};

}  // namespace lib::http
