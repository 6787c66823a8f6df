/*
 * Stands in for both the kernel and the peers: calls such as Input or Reset change a socket's kept
 * state and raise event flags, poll hands those flags to the registered source on the next pass,
 * and the socket calls then work on the same state. Descriptors have to come from NewSocket, since
 * every later lookup throws for an unknown one.
 */
#include "lib/http/server/loop/scripted_loop.h"

#include <algorithm>
#include <utility>

namespace lib::http {

ScriptedLoop::ScriptedLoop() : now_(Clock::now()) {}

net::NativeSocket ScriptedLoop::NewSocket() {
  const net::NativeSocket fd = next_++;
  sockets_[fd];
  return fd;
}

void ScriptedLoop::Input(net::NativeSocket fd, std::string_view bytes) {
  Peer& p = peer(fd);
  p.input.append(bytes);
  p.inputEvent = true;
}

void ScriptedLoop::EndInput(net::NativeSocket fd) {
  Peer& p = peer(fd);
  p.ended = p.endEvent = true;
}

void ScriptedLoop::Reset(net::NativeSocket fd) {
  Peer& p = peer(fd);
  // As the kernel tells of a reset: an error, which makes both directions ready.
  p.reset = p.endEvent = p.roomEvent = true;
}

void ScriptedLoop::Room(net::NativeSocket fd, std::size_t bytes) {
  Peer& p = peer(fd);
  // Replaces the room left rather than adding to it; zero raises no event.
  p.room = bytes;
  if (bytes > 0) p.roomEvent = true;
}

int ScriptedLoop::Settle(int limit) {
  int passes = 0;
  for (; passes < limit; ++passes) {
    const bool events = std::any_of(sockets_.begin(), sockets_.end(), [](const auto& kv) {
      const Peer& p = kv.second;
      return p.source != nullptr && (p.inputEvent || p.roomEvent || p.endEvent);
    });
    // Flags of an unregistered socket don't count: poll leaves them set, so they would keep this
    // running up to the limit.
    if (!events && !woken_ && !readyWaiting() && deadlines().Earliest() > now_) break;
    RunPass();
  }
  return passes;
}

bool ScriptedLoop::poll(Clock::duration) {
  for (auto& [fd, p] : sockets_) {
    if (p.source == nullptr || !(p.inputEvent || p.roomEvent || p.endEvent)) continue;
    const bool input = p.inputEvent, room = p.roomEvent, ended = p.endEvent;
    p.inputEvent = p.roomEvent = p.endEvent = false;
    // Ready only notes facts and queues the source; its OnReady runs after this walk, so the map
    // isn't changed under it.
    Ready(*p.source, input, room, ended);
  }
  return std::exchange(woken_, false);
}

Outcome ScriptedLoop::Register(net::NativeSocket fd, Source& s, bool) {
  Peer& p = peer(fd);
  // The flags are set afresh from the state, which replaces any left from before.
  p.source = &s;
  // As a registration does, it tells at once what is already so.
  p.inputEvent = !p.input.empty();
  p.roomEvent = p.room > 0 || p.reset;
  p.endEvent = p.ended || p.reset;
  return {};
}

void ScriptedLoop::Unregister(net::NativeSocket fd) {
  peer(fd).source = nullptr;
}

IoResult ScriptedLoop::Receive(net::NativeSocket fd, std::span<char> room) {
  Peer& p = peer(fd);
  if (p.closed) return {Io::kFailed, 0};
  // Input comes before a reset or the end: with 10 bytes kept and room for 4, reads give 4, 4 and
  // 2, and only then kEnded.
  if (!p.input.empty()) {
    const std::size_t n = std::min(room.size(), p.input.size());
    std::copy_n(p.input.data(), n, room.data());
    p.input.erase(0, n);
    return {Io::kDone, n};
  }
  if (p.reset) return {Io::kFailed, 0};
  if (p.ended) return {Io::kEnded, 0};
  ++emptyReads_;
  return {Io::kWouldBlock, 0};
}

IoResult ScriptedLoop::Send(net::NativeSocket fd, std::string_view bytes) {
  Peer& p = peer(fd);
  if (p.closed || p.reset || p.sendEnded) return {Io::kFailed, 0};
  const std::size_t n = std::min(p.room, bytes.size());
  // With room 5, a write of 8 moves 5 and the next one blocks; an empty write is done even without
  // room.
  if (n == 0 && !bytes.empty()) return {Io::kWouldBlock, 0};
  p.output.append(bytes.substr(0, n));
  if (p.room != SIZE_MAX) p.room -= n;
  return {Io::kDone, n};
}

bool ScriptedLoop::ShutdownSend(net::NativeSocket fd) {
  Peer& p = peer(fd);
  if (p.closed) return false;
  p.sendEnded = true;
  return true;
}

void ScriptedLoop::ShutdownBoth(net::NativeSocket fd) {
  Peer& p = peer(fd);
  // Reads then see the end, and both directions are ready.
  p.ended = p.sendEnded = true;
  p.endEvent = p.roomEvent = true;
}

std::string ScriptedLoop::PeerText(net::NativeSocket fd) {
  return "192.0.2.1:" + std::to_string(fd);
}

void ScriptedLoop::Close(net::NativeSocket fd) noexcept {
  Peer& p = peer(fd);
  p.closed = true;
  // The entry stays, so its output can still be read, but poll no longer reaches a source that may
  // be freed.
  p.source = nullptr;
}

}  // namespace lib::http
