// The set of live handles: a handle is looked at only after it is found
// here, so a closed or foreign pointer is refused without being read.
#include <mutex>
#include <unordered_set>

#include "engine/engine.h"

namespace cfengine {

namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

std::unordered_set<const void*>& Live() {
  static auto* set = new std::unordered_set<const void*>();
  return *set;
}

}  // namespace

void RegisterHandle(const void* h) {
  std::lock_guard<std::mutex> g(Lock());
  Live().insert(h);
}

void UnregisterHandle(const void* h) {
  std::lock_guard<std::mutex> g(Lock());
  Live().erase(h);
}

bool IsLiveHandle(const void* h) {
  if (h == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> g(Lock());
  return Live().count(h) != 0;
}

}  // namespace cfengine
