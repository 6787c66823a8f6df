#include "lib/http/server/loop/task.h"

#include <array>
#include <new>

namespace lib::http::task_detail {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SERVICE_FRAMES_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SERVICE_FRAMES_CHECKED 1
#endif

constexpr std::size_t kStep = 64;
constexpr std::size_t kClasses = 16;  // frames up to 1 KiB
#if defined(SERVICE_FRAMES_CHECKED)
// Under AddressSanitizer every frame goes back to the heap, where a use after its end is caught.
constexpr std::size_t kKeepPerClass = 0;
#else
constexpr std::size_t kKeepPerClass = 32;
#endif

struct FreeFrame {
  FreeFrame* next;
};

// Set once the thread's cache is gone: frames freed later, as the thread ends, go to the heap.
thread_local bool cacheGone = false;

// One thread's kept frames; freed to the heap when the thread ends.
struct Cache {
  std::array<FreeFrame*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};
  ~Cache() {
    cacheGone = true;
    for (FreeFrame* f : head) {
      while (f != nullptr) {
        FreeFrame* next = f->next;
        ::operator delete(f);
        f = next;
      }
    }
  }
};

thread_local Cache cache;

// The class of a frame of size bytes, or kClasses for one too large to keep.
std::size_t classOf(std::size_t size) {
  return size == 0 ? 0 : (size - 1) / kStep;
}

}  // namespace

void* FrameCache::Allocate(std::size_t size) {
  const std::size_t c = classOf(size);
  if (c >= kClasses || cacheGone) return ::operator new(size);
  if (FreeFrame* f = cache.head[c]; f != nullptr) {
    cache.head[c] = f->next;
    --cache.count[c];
    return f;
  }
  // Every frame of a class has the class's full size, so any of them can serve any size of it.
  return ::operator new((c + 1) * kStep);
}

void FrameCache::Free(void* frame, std::size_t size) noexcept {
  const std::size_t c = classOf(size);
  if (c >= kClasses || cacheGone || cache.count[c] == kKeepPerClass) {
    ::operator delete(frame);
    return;
  }
  auto* f = static_cast<FreeFrame*>(frame);
  f->next = cache.head[c];
  cache.head[c] = f;
  ++cache.count[c];
}

}  // namespace lib::http::task_detail
