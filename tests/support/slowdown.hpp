// Time limits that tests set on purpose, scaled by how slow this build is.
#pragma once

#include <chrono>

namespace mirava::testing {

// The sanitizers make the sandbox and the core several times slower, and a machine that is busy
// building slows them further. A limit that a test sets short on purpose is multiplied by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * kSlowdown;
}

}  // namespace mirava::testing
