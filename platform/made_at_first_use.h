// An object made at its first use and kept until the process ends, for what
// a host makes once and only when needed (its console). Not for the program
// module.
#pragma once

#include <atomic>

namespace pc {

template <class T>
class MadeAtFirstUse {
 public:
  // The object, made now when it has not been yet. Made by the thread that
  // uses it first (the program's own); other threads only look.
  T& get() {
    T* made = made_.load(std::memory_order_acquire);
    if (!made) {
      made = new T();
      made_.store(made, std::memory_order_release);
    }
    return *made;
  }
  // The object when it has been made, else nullptr: for the calls that have
  // nothing to do before its first use.
  T* made(std::memory_order order = std::memory_order_acquire) const { return made_.load(order); }
  // For tests: the object is made again at its next use.
  void remake_for_test() { delete made_.exchange(nullptr); }

 private:
  std::atomic<T*> made_{nullptr};
};

}  // namespace pc
