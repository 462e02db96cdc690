// Rows at the very edge of a liveness window (a connection seen exactly 90 s
// ago, a port 15 s ago, a deadline of this very second) are placed relative to
// the clock, and the operation under test reads the clock again. A second
// turning over in between moves such a row across the edge, so the case would
// test its neighbour instead. Running arrangement and operation again until
// one run starts and ends in the same clock second keeps every clock read of
// that run (the test's, the product's, SQLite's) on the same second, and the
// edge is still tested exactly.
#pragma once

#include <cstdint>

#include "platform/clock.hpp"

namespace test_support {

// Whole Unix seconds from the clock the product reads.
inline std::int64_t unix_now() { return platform::unix_seconds().value_or(0); }

// Runs `arrange_and_act(t)`, t being the second the run starts in, until a
// run ends while the clock still shows t; returns that run's result. Each
// run must arrange from scratch: a run that crossed a second may have left
// changes behind.
template <class ArrangeAndAct>
auto same_second(ArrangeAndAct&& arrange_and_act) {
  for (;;) {
    const std::int64_t t = unix_now();
    auto result = arrange_and_act(t);
    if (unix_now() == t) return result;
  }
}

}  // namespace test_support
