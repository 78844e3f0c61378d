#pragma once
// One current instance per class. `create` always builds a new instance and makes it the
// current one, so an instance left by an earlier run in the same process is never reused;
// `instance` builds nothing.

#include <memory>
#include <utility>

#include "errors.hpp"

namespace mirava {

template <class T>
class Singleton {
 public:
  template <class... Args>
  static T& create(Args&&... args) {
    // Drop the previous instance first: if construction fails (or ends the run early), no
    // stale instance of an earlier run stays reachable.
    current().reset();
    current() = std::unique_ptr<T>(new T(std::forward<Args>(args)...));
    return *current();
  }

  static T& instance() {
    if (!current())
      throw Failure("No run configuration has been created");
    return *current();
  }

  static bool exists() { return static_cast<bool>(current()); }
  static void reset() { current().reset(); }

 private:
  static std::unique_ptr<T>& current() {
    static std::unique_ptr<T> instance_;
    return instance_;
  }
};

}  // namespace mirava
