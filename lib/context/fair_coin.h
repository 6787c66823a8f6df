// A fair coin for choosing between two things that are ready at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

namespace lib::context {

// Returns true or false with equal chances, from a generator of the calling thread's own.
inline bool FairCoin() {
  thread_local std::mt19937 engine = [] {
    std::uint32_t seed = 0;
    try {
      seed = std::random_device{}();
    } catch (...) {
      // No entropy device: the clock and the thread still make threads and runs differ.
    }
    seed ^= static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                       std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return std::mt19937(seed);
  }();
  return (engine() >> 31) != 0;
}

}  // namespace lib::context
