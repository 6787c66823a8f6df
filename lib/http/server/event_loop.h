// A worker's event loop on POSIX: one epoll set in which every socket of the worker is
// registered once, edge-triggered, for both directions; the worker's deadlines as its time-out;
// and a ready list of what it resumes, the connections' tasks among them. Other threads reach
// the loop through Post.
#pragma once

#if !defined(_WIN32)

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/http/server/deadlines.h"

namespace lib::http {

class EventLoop {
 public:
  // Something registered in the set. The loop keeps what the socket is ready for; its owner
  // says what it waits for, and is called on the loop's thread once that is ready.
  class Source {
   public:
    // Whether a read or a write may find something to do. Set by the loop from its events;
    // cleared by the owner when a read or write found nothing (or less than it asked for:
    // with edge-triggered events, any later arrival brings an event of its own).
    bool readable : 1 = false;
    bool writable : 1 = false;
    // The peer ended its input, or the socket failed. Set by the loop and never cleared: the
    // event that told it comes only once, and a read that takes the bytes before it must not
    // make a later wait miss it.
    bool inputEnded : 1 = false;

    // A wait for input ends at once: bytes may be there, or the end of the input is.
    bool inputReady() const { return readable || inputEnded; }

   protected:
    ~Source() = default;
    // Called from the loop's ready list: what the owner waits for is ready, or it queued
    // itself. It may free this source.
    virtual void OnReady() = 0;
    // The directions the owner waits for; the loop queues it when one of them becomes ready.
    bool wantRead : 1 = false;
    bool wantWrite : 1 = false;

   private:
    friend class EventLoop;
    bool queued_ : 1 = false;
    Source* prevReady_ = nullptr;
    Source* nextReady_ = nullptr;
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The errno of a failure to make the loop, or 0.
  int error() const { return error_; }

  // Registers fd for s until fd closes: both directions, edge-triggered; exclusive asks that a
  // new event wakes one of the loops that wait on the socket, not all. Returns errno or 0.
  int Add(int fd, Source& s, bool exclusive = false);
  // Takes fd out of the set before it closes, for a socket that has other descriptors.
  void Remove(int fd);
  // Puts s on the ready list: it is called on the loop's next pass. Only on the loop's thread.
  void Queue(Source& s);
  // Takes s off the ready list, as it closes.
  void Unqueue(Source& s) noexcept;

  // Runs passes of the loop until Stop (see Run for their phases).
  void Run(Deadlines& deadlines);
  // Runs f on the loop's thread; from any thread. May throw std::bad_alloc.
  void Post(std::function<void()> f);
  // Ends Run; from any thread.
  void Stop();

 private:
  void wake();
  void runPosted();
  int waitTimeout(Deadlines& deadlines) const;
  void runReady();

  int epfd_ = -1;
  int wakeFd_ = -1;
  int error_ = 0;
  Source* readyHead_ = nullptr;  // a list through Source::prevReady_/nextReady_
  Source* readyTail_ = nullptr;
  std::size_t readyCount_ = 0;

  std::atomic<bool> stopping_{false};
  std::mutex postedMu_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace lib::http

#endif
