// The life of one host process: the registration check decides between the
// registered route and the built-in origins, whose message loop lives here.
// Each failure ends as one HostError, rendered once on stderr.
#include "native_host/host.hpp"

#include <fmt/format.h>

#include <optional>

#include "desktop_core/connection.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/try.hpp"
#include "native_host/browser.hpp"
#include "native_host/diagnostics.hpp"
#include "native_host/delivery.hpp"
#include "native_host/unregistered_route.hpp"
#include "native_host/framing.hpp"
#include "native_host/registered_route.hpp"
#include "native_host/origins.hpp"
#include "native_host/registration.hpp"
#include "native_host/v1.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace native_host {

std::string HostError::render() const {
  if (const auto* text = std::get_if<std::string>(&error)) return fmt::format("{:?}", *text);
  if (const auto* io = std::get_if<platform::IoError>(&error)) return io->debug();
  return std::get<desktop_core::DesktopError>(error).debug();
}

std::string make_connection_id() {
  return fmt::format("{}-SystemTime {{ intervals: {} }}", platform::current_pid(), platform::file_time_100ns());
}

namespace {

template <class E>
HostResult fail(E error) {
  return std::unexpected(HostError(std::move(error)));
}

// The message loop of the built-in origins, from the open database to the
// removal of the connection's rows.
HostResult serve_unregistered(BuiltInOrigin origin) {
  ZARN_TRY(path, desktop_core::state_database_path());
  ZARN_TRY(store, desktop_core::open_state_database(path));
  const std::string connection_id = make_connection_id();
  const OriginTraits traits = traits_of(origin);

  UnregisteredContext context{store.path, connection_id, {}, traits.browser_login, std::nullopt};
  if (traits.dispatcher) {
    if (auto profile = resolve_managed_profile(store.path)) context.managed_profile_id = std::move(profile->profile_id);
  }

  const auto finish = [&](HostResult outcome) -> HostResult {
    context.delivery.stop->close();
    if (auto removed = desktop_core::remove_connection(store.path, connection_id); !removed) {
      return fail(removed.error());
    }
    return outcome;
  };

  if (traits.greeting) {
    if (auto sent = write_native_message({{"type", "test_message"}, {"version", 4}}); !sent) {
      return finish(fail(sent.error()));
    }
  }
  if (traits.dispatcher) start_delivery_thread(store.path, connection_id, context.delivery);

  for (;;) {
    auto message = read_native_message();
    if (!message) return finish(fail(message.error()));
    if (std::holds_alternative<EndOfInput>(*message)) return finish({});
    const auto& bytes = std::get<std::vector<std::uint8_t>>(*message);
    const auto reply = traits.dispatcher ? handle_unregistered_message(bytes, context)
                                         : handle_v1_message(bytes, store.path);
    if (auto sent = write_native_message(reply); !sent) return finish(fail(sent.error()));
  }
}

}  // namespace

HostResult run_host(const std::vector<std::string>& args) {
  const std::optional<std::string> origin =
      args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt;
  ZARN_TRY(exe, platform::current_exe());

  auto registration = check_registration(exe);
  if (!registration) {
    init_host_diagnostics();
    host_log(LogLevel::Warn, events::registration_rejected(registration.error().kind));
    return fail(std::move(registration.error()));
  }
  if (*registration) return run_registered_route(origin, **registration);

  // Without a registration the official extension is not served; a process
  // serving any other origin here logs nothing at all.
  if (origin && *origin == official_origin()) {
    init_host_diagnostics();
    host_log(LogLevel::Warn, events::host_rejected("registration_file_missing"));
  }
  if (!origin) return fail("missing extension origin");
  const auto built_in = built_in_origin(*origin);
  if (!built_in) return fail("unsupported extension origin");
  return serve_unregistered(*built_in);
}

}  // namespace native_host
