// The task type of the connections: a C++20 coroutine that runs on its worker's thread until it
// waits, and is resumed by the loop when what it waits for is there.
//
// A Task<T> does nothing until it is awaited or started. Awaited by another task, it runs at
// once, and when it ends its caller goes on where it was (no trip through the loop either way).
// Started with Start, it runs at once until its first wait, and frees itself when it ends; what
// it throws then ends it and is dropped, so a started task cleans up after itself in its own
// destructors (the connection's close on every way out).
//
// Write co_await as a statement or as an initializer only, never inside a condition: g++ 12
// miscompiles some co_await inside && and || (a task awaited there was seen to lose its wait's
// end), and the plain form reads as well.
//
// A connection awaits a task for each phase of each request, so frames come from a small cache
// of the thread's recently freed ones rather than from the heap each time (FrameCache).
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace lib::http {

template <class T = void>
class Task;

namespace task_detail {

// Freed task frames kept per thread for reuse, by size in steps of 64 bytes up to 1 KiB, a
// bounded number of each; larger frames, and those beyond the bound, go to the heap.
class FrameCache {
 public:
  static void* Allocate(std::size_t size);
  static void Free(void* frame, std::size_t size) noexcept;
};

struct PromiseBase {
  static void* operator new(std::size_t size) { return FrameCache::Allocate(size); }
  static void operator delete(void* frame, std::size_t size) noexcept {
    FrameCache::Free(frame, size);
  }

  std::coroutine_handle<> continuation;  // the awaiting task; none for a started one
  std::exception_ptr failure;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      const std::coroutine_handle<> next = h.promise().continuation;
      if (next) return next;
      // A started task: nobody will ask for its result, so it goes now.
      h.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace task_detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  // The task's frame, for an owner that may have to destroy it before it ends (with the
  // frames of what it awaits). Valid until the task ends.
  std::coroutine_handle<> handle() const noexcept { return h_; }

  // Runs the task now, until its first wait; it frees itself when it ends.
  void Start() && {
    const Handle h = std::exchange(h_, {});
    h.resume();
  }

  // Awaiting runs the task now; the awaiting task goes on when it has ended, with its result
  // (or what it threw).
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle h;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        h.promise().continuation = caller;
        return h;
      }
      T await_resume() { return h.promise().take(); }
    };
    return Awaiter{h_};
  }

 private:
  friend promise_type;
  explicit Task(Handle h) noexcept : h_(h) {}

  Handle h_;
};

namespace task_detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}

}  // namespace task_detail

}  // namespace lib::http
