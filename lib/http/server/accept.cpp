// Accepting connections: the accept loops, the shared pause after temporary failures, and the
// hand-over of a new connection to its worker.
#include <algorithm>
#include <exception>
#include <new>
#include <tuple>

#include "lib/http/server/accept_balance.h"
#include "lib/http/server/server_impl.h"
#include "lib/logging/logger.h"
#include "lib/net/sys_error.h"

namespace lib::http {
namespace {

// Back-off after a temporary accept failure: 5 ms, doubling, at most 1 s.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

}  // namespace

std::pair<std::chrono::milliseconds, bool> AcceptPause::After(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now < until_) {
    return {std::chrono::ceil<std::chrono::milliseconds>(until_ - now), false};
  }
  delay_ = delay_.count() == 0 ? kFirstAcceptDelay : std::min(delay_ * 2, kMaxAcceptDelay);
  until_ = now + delay_;
  pausing_.store(true, std::memory_order_relaxed);
  return {delay_, true};
}

void AcceptPause::resetSlow() {
  std::lock_guard lock(mu_);
  delay_ = std::chrono::milliseconds{0};
  until_ = {};
  pausing_.store(false, std::memory_order_relaxed);
}

HttpServer::Impl::Next HttpServer::Impl::AfterFailure(net::AcceptFailure failure,
                                                      const std::string& error,
                                                      const std::string& where, Outcome& end,
                                                      std::chrono::milliseconds& delay) {
  const std::string text = "accept tcp " + where + ": accept: " + error;
  switch (failure) {
    case net::AcceptFailure::kSkip:
      return Next::kGoOn;
    case net::AcceptFailure::kFatal:
      end = {Failure::kSystem, text};
      return Next::kEnd;
    case net::AcceptFailure::kTemporary:
      break;
  }
  bool logIt = false;
  std::tie(delay, logIt) = pause.After(std::chrono::steady_clock::now());
  if (logIt) logging::Log("http: Accept error: %v; retrying in %v", text, delay);
  return Next::kPause;
}

bool Listening::operator==(const Listening& other) const {
  return loop == other.loop;
}

// Accepts on a descriptor of the listening socket, from a worker's loop, waiting for
// connections as every socket of the loop waits. Where every worker has a descriptor of its
// own (Loop::SharesListener), it serves what it accepts on its own thread; else it is the one
// accept loop, and hands each connection to the worker that holds the fewest, which registers
// it in its own loop (the connection's socket is bound to no loop before that, so it may cross
// threads).
class AcceptLoop final : private Deadlines::Entry, private AcceptBalance::Member {
 public:
  AcceptLoop(Worker& worker, net::NativeSocket fd, std::shared_ptr<AcceptBalance> balance)
      : worker_(worker), socket_(worker.loop(), fd), balance_(std::move(balance)) {
    balance_->Add(*this);
  }
  ~AcceptLoop() { Close(); }

  // On the worker's thread: registers the socket and accepts what is pending.
  void Start(HttpServer& srv, const std::string& where, AcceptEnded ended) {
    srv_ = &srv;
    where_ = where;
    ended_ = std::move(ended);
    handOver_ = !worker_.loop().SharesListener();
    if (closed_) {
      finish(ServerClosed());
      return;
    }
    // One new connection wakes one worker's loop, not every worker's.
    if (Outcome armed = balance_->Start(*this); !armed.Ok()) {
      finish({armed.Kind(), "accept tcp " + where_ + ": register: " + armed.Text(),
              armed.SystemCode()});
      return;
    }
    started_ = true;
    acceptBurst();
  }

  // Closes the socket, which ends a running loop, as a stop does. On the worker's thread once
  // the loop started, from any thread before. Closing cannot fail.
  void Close() noexcept {
    if (closed_) return;
    closed_ = true;
    if (started_) {
      // Other descriptors of the socket would keep its registration alive.
      balance_->Stop(*this);
      worker_.host().deadlines().Clear(*this);
    }
    socket_.DropWait();
    socket_.Close();
    if (ended_) finish(ServerClosed());
  }

  std::string LocalAddress() const {
    return net::AddressOf(socket_.native(), net::SocketEnd::kLocal);
  }

 private:
  static constexpr int kBurst = 16;  // accepted in a row before the others run

  static void onInput(void* self, Io waited) {
    // A wait ends cancelled only when the socket closes, and a close ends the loop itself.
    if (waited == Io::kDone) static_cast<AcceptLoop*>(self)->acceptBurst();
  }

  // Waits for the next connection; one already pending ends the wait on the next pass, after
  // the connections of this worker have had their turn.
  void waitForConnections() { socket_.WaitThen(WaitFor::kInput, &AcceptLoop::onInput, this); }

  // Serves a new connection: here, or on the worker that holds the fewest.
  void serve(net::NativeSocket fd) {
    if (!handOver_) {
      worker_.Adopt(fd);
      return;
    }
    srv_->impl_->fewestConns().HandOver(fd);
  }

  void acceptBurst() {
    try {
      // Back in the loop first after a pause; a registration that fails is tried again later.
      if (!balance_->Resume(*this).Ok()) {
        pause(kMaxAcceptDelay);
        return;
      }
      acceptSome();
    } catch (const std::bad_alloc&) {
      pause(kMaxAcceptDelay);  // out of memory for the failure's text: try again later
    }
  }

  void acceptSome() {
    HttpServer::Impl& impl = *srv_->impl_;
    // Where each wait tells whether more are pending, one per event: a second accept could
    // only find out.
    const bool repeats = worker_.loop().RepeatsListenerReadiness();
    const int most = repeats ? 1 : kBurst;
    bool out = false;  // this worker holds too many: it leaves what is pending to another
    for (int n = 0; n < most; ++n) {
      const net::Accepted a = socket_.Accept();
      if (a.fd != net::kInvalidSocket) {
        impl.pause.Reset();
        serve(a.fd);
        if (out) {
          handOver();
          return;
        }
        out = !balance_->AfterAccept(*this);
        continue;
      }
      if (srv_->shuttingDown()) {
        Close();
        return;
      }
      if (net::WouldBlock(a.error)) {
        waitForConnections();  // the next connection brings an event
        return;
      }
      const net::AcceptFailure failure = net::ClassifyAcceptError(a.error);
      worker_.host().counters().AddAcceptError(
          failure == net::AcceptFailure::kSkip        ? AcceptErrorKind::kConnection
          : failure == net::AcceptFailure::kTemporary ? AcceptErrorKind::kShortage
                                                      : AcceptErrorKind::kListener);
      Outcome end;
      std::chrono::milliseconds delay{};
      switch (impl.AfterFailure(failure, net::SystemErrorText(a.error), where_, end, delay)) {
        case HttpServer::Impl::Next::kGoOn:
          continue;
        case HttpServer::Impl::Next::kEnd:
          finish(end);
          return;
        case HttpServer::Impl::Next::kPause:
          pause(delay);
          return;
      }
    }
    // More may be pending: after the connections of this worker have had their turn.
    if (out) {
      handOver();
    } else if (repeats) {
      socket_.WaitForNextInput(&AcceptLoop::onInput, this);  // the next wait tells
    } else {
      waitForConnections();
    }
  }

  // Out of its loop for the balance: what is pending goes to a less loaded worker, and this
  // one hears of connections again once it is registered anew.
  void handOver() {
    balance_->HandOver(*this);
    socket_.WaitForNextInput(&AcceptLoop::onInput, this);
  }

  std::size_t openConns() const override { return worker_.openConns(); }
  Outcome Arm() override { return socket_.Register(/*listening=*/true); }
  void Disarm() override { socket_.Unregister(); }

  void pause(std::chrono::milliseconds delay) {
    if (worker_.loop().RepeatsListenerReadiness()) balance_->Pause(*this);
    worker_.host().deadlines().Set(*this, Deadlines::Kind::kAcceptPause,
                                   worker_.host().Now() + delay);
  }

  void OnDeadline(Deadlines::Kind kind) override {
    Counters::Add(worker_.host().counters().deadlines[static_cast<std::size_t>(kind)]);
    acceptBurst();
  }

  void finish(const Outcome& end) {
    AcceptEnded ended = std::move(ended_);
    ended_ = nullptr;
    ended(end);  // may close this
  }

  Worker& worker_;
  Loop::Socket socket_;
  std::shared_ptr<AcceptBalance> balance_;  // shared by the loops of one listening socket
  bool started_ = false;
  bool closed_ = false;
  bool handOver_ = false;
  HttpServer* srv_ = nullptr;
  std::string where_;
  AcceptEnded ended_;
};

Listening Listening::OnWorker(Worker& worker, net::NativeSocket fd,
                              const std::shared_ptr<AcceptBalance>& balance) {
  return {&worker, std::make_shared<AcceptLoop>(worker, fd, balance)};
}

std::string Listening::LocalAddress() const {
  return loop->LocalAddress();
}

void Listening::Start(HttpServer& srv, const std::string& where, AcceptEnded ended) const {
  worker->Post([l = loop, &srv, where, ended = std::move(ended)]() mutable {
    l->Start(srv, where, std::move(ended));
  });
}

void Listening::Close() const noexcept {
  loop->Close();
}

std::future<void> Listening::RequestClose() const {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> closed = done->get_future();
  worker->Post([l = loop, done] {
    l->Close();
    done->set_value();
  });
  return closed;
}

Worker& HttpServer::Impl::fewestConns() {
  // What a worker was handed counts before it adopted it, so a burst goes round them; ties go
  // round too, from a place that moves on each time.
  const auto held = [](const Worker& w) { return w.openConns() + w.incoming(); };
  const std::size_t n = workers.size();
  const std::size_t from = nextWorker++ % n;
  Worker* fewest = workers[from].get();
  for (std::size_t i = 1; i < n; ++i) {
    Worker* w = workers[(from + i) % n].get();
    if (held(*w) < held(*fewest)) fewest = w;
  }
  return *fewest;
}

}  // namespace lib::http
