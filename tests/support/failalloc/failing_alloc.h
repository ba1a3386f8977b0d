// Allocation failures for the code a test calls. A program linked with the
// vyr_failalloc library has every malloc, calloc, realloc, free, strdup and
// wcsdup of its own objects (the product libraries, not the system's shared
// libraries) routed through here: while an AllocationFailure is armed, the
// chosen call on the arming thread returns NULL, and the blocks the thread
// allocated are tracked until they are freed, so a test sees leaks and can
// tell a heap block of ours from a static one, in any build.
#pragma once

#include <cstddef>
#include <functional>

namespace vyrtest {

class AllocationFailure {
 public:
  // failAt: the 0-based allocation (counted from now, on this thread) that
  // fails; negative for none.
  explicit AllocationFailure(long failAt);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // Stops failing and recording; blocks already recorded stay tracked.
  void Disarm();
  // Whether the chosen allocation was reached (and failed).
  bool Failed() const;
  // Allocations seen on the arming thread while armed.
  long Calls() const;
  // Blocks recorded while armed and not freed since.
  size_t Live() const;
  // Whether p is a recorded block not freed since.
  bool IsLive(const void* p) const;
};

// Runs body(0), body(1)... where body arms an AllocationFailure with the
// number it is given around the code under test and returns whether the
// failure was reached; stops after the first run that did not reach it
// (every allocation point was tried) or after limit runs. Returns the
// number of runs.
long ForEachAllocationFailure(const std::function<bool(long failAt)>& body, long limit = 100000);

}  // namespace vyrtest
