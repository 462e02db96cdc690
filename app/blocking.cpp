// Blocking gates: admission without queueing, and the documents gate made once.
#include "blocking.hpp"

#include <mutex>

namespace zarn::app {

BlockingGate new_blocking_gate(std::size_t limit) {
  return BlockingGate{.in_flight = std::make_shared<std::atomic<std::size_t>>(0), .limit = limit};
}

const BlockingGate& init_toolbox_documents_gate() {
  static const BlockingGate gate = new_blocking_gate(documents_gate_limit);
  return gate;
}

std::optional<GateSlot> try_take_slot(const BlockingGate& gate) noexcept {
  std::size_t seen = gate.in_flight->load();
  while (seen < gate.limit) {
    // A failed exchange reloads `seen`, so the limit is tested again before each retry. With limit
    // 2 and two callers racing at 1, one stores 2; the other then sees 2 and gets none.
    if (gate.in_flight->compare_exchange_weak(seen, seen + 1)) return GateSlot(gate.in_flight);
  }
  return std::nullopt;
}

}  // namespace zarn::app
