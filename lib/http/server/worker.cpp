/*
 * Turns accepted sockets into running connections on one loop thread and frees them at the end.
 * Adopt builds a Held, enters its record in the host and only then starts it; HandOver posts that
 * same call from other threads. The destructor joins the loop's thread before dropping what is
 * left, so two threads never touch a connection at once.
 */
#include "lib/http/server/worker.h"

#include <new>

#include "lib/http/server/conn.h"
#include "lib/logging/thread_guard.h"

namespace lib::http {

struct Worker::Held final : ConnRecord {
  Held(ConnHost& host, net::NativeSocket fd) : ConnRecord(fd), conn(host, *this, fd) {}
  Conn conn;
};

void Worker::free(ConnRecord* record) noexcept {
  // The downcast holds because Adopt enters only records that are the base of a Held.
  delete static_cast<Held*>(record);
}

Worker::Worker(const ConnOptions& options, const std::atomic<bool>& stopping,
               GrowthBudget& headMemory, std::unique_ptr<Loop> loop)
    : loop_(loop ? std::move(loop) : MakeLoop()),
      host_(*loop_, options, stopping, headMemory, &Worker::free) {}

void Worker::Start() {
  thread_ =
      std::thread([this] { logging::GuardThread("worker thread", [this] { loop_->Run(); }); });
}

Worker::~Worker() {
  loop_->Stop();
  if (thread_.joinable()) thread_.join();
  dropAll();
}

void Worker::Adopt(net::NativeSocket socket) {
  Held* held = nullptr;
  try {
    held = new Held(host_, socket);
  } catch (const std::bad_alloc&) {
    net::CloseSocket(socket);  // no connection took it
    return;
  }
  host_.Enter(*held);
  held->conn.Start();
}

void Worker::dropAll() noexcept {
  while (ConnRecord* r = host_.AnyOpen()) {
    static_cast<Held*>(r)->conn.Drop();
    host_.FreeEnded();
  }
}

void Worker::HandOver(net::NativeSocket socket) {
  // Counted before posting: otherwise the task could subtract first and wrap the unsigned count.
  incoming_.fetch_add(1, std::memory_order_relaxed);
  try {
    Post([this, socket] {
      incoming_.fetch_sub(1, std::memory_order_relaxed);
      Adopt(socket);
    });
  } catch (const std::bad_alloc&) {
    incoming_.fetch_sub(1, std::memory_order_relaxed);
    net::CloseSocket(socket);
  }
}

}  // namespace lib::http
