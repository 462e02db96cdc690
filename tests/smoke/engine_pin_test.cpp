// Pins the WebKit behaviour the bridge is built on. The probe program loads a
// fixture page into the program's own app-page context; if an engine
// upgrade changes any of these facts, this fails before the bridge does.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"

namespace {

using nlohmann::json;
using smoke::Desktop;

json run_probe(const Desktop& desktop) {
  const smoke::Shell shell =
      smoke::sh(std::string(SHOPDESK_PIN_PROBE_PATH) + " " + (desktop.root() / "webview").string());
  EXPECT_EQ(shell.status, 0) << shell.out;
  return json::parse(shell.out, nullptr, false);
}

TEST(EnginePin, FactsTheBridgeReliesOn) {
  Desktop desktop;
  const json first = run_probe(desktop);
  ASSERT_TRUE(first.is_object()) << first;
  const json second = run_probe(desktop);
  ASSERT_TRUE(second.is_object()) << second;

  struct Fact {
    const char* what;
    json actual;
    json expected;
  };
  const Fact facts[] = {
      {"page origin is the tuple origin of the custom scheme", first["page"]["origin"], "shopdesk://localhost"},
      {"the page is a secure context", first["page"]["secure"], true},
      {"crypto.randomUUID exists", first["page"]["uuid"], true},
      {"the engine sets Origin on the ipc: fetch", first["native"]["origin"], "shopdesk://localhost"},
      {"custom headers arrive, blanks trimmed", first["native"]["probeHeader"], "spaced"},
      {"no preflight: only the two POSTs reach the handler", first["native"]["methods"], json::array({"POST", "POST"})},
      {"the page can read the JSON reply", first["page"]["echo"], R"({"a":1})"},
      {"a fresh storage folder holds nothing", first["page"]["stored"], nullptr},
      {"local storage survives a process ended by _Exit", second["page"]["stored"], "kept"},
  };
  for (const Fact& fact : facts) EXPECT_EQ(fact.actual, fact.expected) << fact.what;
}

}  // namespace
