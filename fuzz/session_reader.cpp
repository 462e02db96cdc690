// The ConnectionSession reader on any text: what it accepts is written in
// field order and reads back as the same session.
#include "desktop_core/session.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = desktop_core;
  const std::string_view text = fuzz::text_of(data, size);
  const auto session = core::session_from_text(text);
  const auto stored = core::parse_connection_session(text);
  fuzz::require(session.has_value() == stored.has_value(), "the two readers disagree");
  if (!session) return 0;
  fuzz::require(*session == *stored, "the two readers give different sessions");

  const std::string written = core::json::write(core::session_to_json(*session));
  const auto again = core::session_from_text(written);
  fuzz::require(again.has_value(), "a written session does not read back");
  fuzz::require(*again == *session, "a written session reads back differently");
  return 0;
}
