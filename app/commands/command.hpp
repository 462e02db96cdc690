// How a command declares what it takes. Each handler parameter is one input
// kind, taken in declaration order from the call: a managed state by type,
// a required or optional payload key read by the data model's reader, the
// raw body, the application or the calling window. The first input that
// fails answers its text and nothing of the command runs, so an input error
// never takes a gate slot. A table row names the handler and one key per
// parameter; a wrong count does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "desktop_core/json_decode.hpp"
#include "shell/ipc.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace zarn::commands {

using Json = shell::Json;
using Outcome = shell::Result<Json, std::string>;
using Value = desktop_core::json::Value;

// ---- input kinds ------------------------------------------------------------

template <class T>
struct State {
  const T& value;
};
template <class T>
struct Arg {
  T value;
};
template <class T>
struct Opt {
  std::optional<T> value;
};
struct Raw {
  const shell::Payload& body;
  const shell::Headers& headers;
  std::string_view json_text;  // a JSON payload as sent, members in the page's order
};
struct AppRef {
  shell::App& app;
};
struct CallingWindow {
  std::string label;
};
// A message channel the page passed as an argument ({"__channel": id}),
// bound to the calling view and its current page load.
struct Channel {
  shell::ChannelRef ref;
};

// The data model's reader of a payload value of type T.
template <class T>
struct ArgReader;
template <>
struct ArgReader<std::string> {
  static auto read(const Value& v) { return desktop_core::json::read_string(v); }
};
template <>
struct ArgReader<bool> {
  static auto read(const Value& v) { return desktop_core::json::read_bool(v); }
};
template <>
struct ArgReader<std::int64_t> {
  static auto read(const Value& v) { return desktop_core::json::read_i64(v); }
};

// What one call offers its inputs.
struct Invocation {
  shell::App& app;
  const shell::Call& call;
};

std::string state_not_managed(std::string_view key, std::string_view command);
// The payload value of `key`: none when absent (or the payload is not an
// object), an error text when the call used a bytes payload.
shell::Result<const Value*, std::string> payload_value(const shell::Call& call, std::string_view key);

template <class P>
struct Input;

template <class T>
struct Input<State<T>> {
  static shell::Result<State<T>, std::string> take(const Invocation& in, std::string_view key) {
    if (const T* value = in.app.state<T>()) return State<T>{*value};
    return std::unexpected(state_not_managed(key, in.call.command));
  }
};

// The payload inputs read the call alone (`read`), so that their decoding
// can also be run without the application (`check_payload_args`).
template <class T>
struct Input<Arg<T>> {
  static shell::Result<Arg<T>, std::string> read(const shell::Call& call, std::string_view key) {
    auto value = payload_value(call, key);
    if (!value) return std::unexpected(std::move(value).error());
    namespace dj = desktop_core::json;
    if (!*value) return std::unexpected(dj::invalid_args(key, call.command, dj::missing_key(call.command, key)));
    auto read = ArgReader<T>::read(**value);
    if (!read) return std::unexpected(dj::invalid_args(key, call.command, read.error()));
    return Arg<T>{std::move(*read)};
  }
  static shell::Result<Arg<T>, std::string> take(const Invocation& in, std::string_view key) { return read(in.call, key); }
};

template <class T>
struct Input<Opt<T>> {
  static shell::Result<Opt<T>, std::string> read(const shell::Call& call, std::string_view key) {
    auto value = payload_value(call, key);
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value || (*value)->is_null()) return Opt<T>{std::nullopt};
    auto read = ArgReader<T>::read(**value);
    if (!read) return std::unexpected(desktop_core::json::invalid_args(key, call.command, read.error()));
    return Opt<T>{std::move(*read)};
  }
  static shell::Result<Opt<T>, std::string> take(const Invocation& in, std::string_view key) { return read(in.call, key); }
};

template <>
struct Input<Raw> {
  static shell::Result<Raw, std::string> take(const Invocation& in, std::string_view) {
    return Raw{in.call.payload, in.call.headers, in.call.json_text};
  }
};
template <>
struct Input<AppRef> {
  static shell::Result<AppRef, std::string> take(const Invocation& in, std::string_view) { return AppRef{in.app}; }
};
template <>
struct Input<Channel> {
  static shell::Result<Channel, std::string> read(const shell::Call& call, std::string_view key) {
    namespace dj = desktop_core::json;
    auto value = payload_value(call, key);
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value) return std::unexpected(dj::invalid_args(key, call.command, dj::missing_key(call.command, key)));
    const Value& given = **value;
    const auto id = given.is_object() ? given.find("__channel") : given.end();
    if (!given.is_object() || id == given.end())
      return std::unexpected(dj::invalid_args(key, call.command, dj::invalid_type_of(given, "a channel")));
    auto number = dj::read_u64(*id);
    if (!number) return std::unexpected(dj::invalid_args(key, call.command, number.error()));
    return Channel{shell::ChannelRef{.label = call.label, .page_load = call.page_load, .id = *number}};
  }
  static shell::Result<Channel, std::string> take(const Invocation& in, std::string_view key) { return read(in.call, key); }
};
template <>
struct Input<CallingWindow> {
  static shell::Result<CallingWindow, std::string> take(const Invocation& in, std::string_view) {
    return CallingWindow{in.call.label};
  }
};

// ---- rows ---------------------------------------------------------------------

inline constexpr std::size_t max_command_inputs = 8;

struct CommandEntry {
  std::string_view name;
  bool sync = false;
  std::array<std::string_view, max_command_inputs> keys{};
  // Takes the inputs, runs the command (at once or as a task) and answers.
  void (*run)(shell::Call& call, shell::App& app, std::span<const std::string_view> keys) = nullptr;
  std::size_t key_count = 0;
  // Decodes the payload arguments only, in order: the first one's error
  // text, or none. Nothing runs and no state is needed (the fuzz target).
  std::optional<std::string> (*check_payload_args)(const shell::Call& call, std::span<const std::string_view> keys) =
      nullptr;
};

namespace detail {

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  static constexpr std::size_t arity = sizeof...(P);
};

// Every input in order; the first failure's text, or the arguments.
template <class... P, std::size_t... I>
shell::Result<std::tuple<P...>, std::string> take_inputs(const Invocation& in, std::span<const std::string_view> keys,
                                                         std::index_sequence<I...>) {
  std::tuple<std::optional<P>...> taken;
  std::optional<std::string> error;
  (
      [&] {
        if (error) return;
        auto input = Input<P>::take(in, keys[I]);
        if (!input)
          error = std::move(input).error();
        else
          std::get<I>(taken).emplace(std::move(*input));
      }(),
      ...);
  if (error) return std::unexpected(std::move(*error));
  return std::tuple<P...>(std::move(*std::get<I>(taken))...);
}

template <class P>
inline constexpr bool is_payload_input = false;
template <class T>
inline constexpr bool is_payload_input<Arg<T>> = true;
template <class T>
inline constexpr bool is_payload_input<Opt<T>> = true;
template <>
inline constexpr bool is_payload_input<Channel> = true;

template <class... P, std::size_t... I>
std::optional<std::string> check_payload_inputs(const shell::Call& call, std::span<const std::string_view> keys,
                                                std::index_sequence<I...>) {
  std::optional<std::string> error;
  (
      [&] {
        if constexpr (is_payload_input<P>) {
          if (error) return;
          if (auto input = Input<P>::read(call, keys[I]); !input) error = std::move(input).error();
        }
      }(),
      ...);
  return error;
}

template <auto Fn, class Tuple>
struct Runner;
template <auto Fn, class... P>
struct Runner<Fn, std::tuple<P...>> {
  static std::optional<std::string> check(const shell::Call& call, std::span<const std::string_view> keys) {
    return check_payload_inputs<P...>(call, keys, std::index_sequence_for<P...>{});
  }
  static void run_sync(shell::Call& call, shell::App& app, std::span<const std::string_view> keys) {
    auto inputs = take_inputs<P...>(Invocation{app, call}, keys, std::index_sequence_for<P...>{});
    if (!inputs) return call.responder.send(std::unexpected(std::move(inputs).error()));
    call.responder.send(std::apply(Fn, std::move(*inputs)));
  }
  static void run_async(shell::Call& call, shell::App& app, std::span<const std::string_view> keys) {
    asio::co_spawn(
        app.runtime().executor(),
        [owned = std::move(call), &app, keys]() mutable -> asio::awaitable<void> {
          auto inputs = take_inputs<P...>(Invocation{app, owned}, keys, std::index_sequence_for<P...>{});
          if (!inputs) {
            owned.responder.send(std::unexpected(std::move(inputs).error()));
            co_return;
          }
          Outcome outcome = co_await std::apply(Fn, std::move(*inputs));
          owned.responder.send(std::move(outcome));
        },
        asio::detached);
  }
};

template <class... Key>
constexpr std::array<std::string_view, max_command_inputs> key_array(Key... keys) {
  return {std::string_view(keys)...};
}

}  // namespace detail

// A row whose handler answers at once: Outcome(Inputs...).
template <auto Fn, class... Key>
consteval CommandEntry sync(std::string_view name, Key... keys) {
  using Sig = detail::Signature<decltype(Fn)>;
  static_assert(Sig::arity == sizeof...(Key), "one key per handler parameter");
  static_assert(std::is_same_v<typename Sig::Result, Outcome>);
  return CommandEntry{.name = name,
                      .sync = true,
                      .keys = detail::key_array(keys...),
                      .run = &detail::Runner<Fn, typename Sig::Params>::run_sync,
                      .key_count = sizeof...(Key),
                      .check_payload_args = &detail::Runner<Fn, typename Sig::Params>::check};
}

// A row whose handler is a task on the runtime: asio::awaitable<Outcome>(Inputs...).
template <auto Fn, class... Key>
consteval CommandEntry async(std::string_view name, Key... keys) {
  using Sig = detail::Signature<decltype(Fn)>;
  static_assert(Sig::arity == sizeof...(Key), "one key per handler parameter");
  static_assert(std::is_same_v<typename Sig::Result, asio::awaitable<Outcome>>);
  return CommandEntry{.name = name,
                      .sync = false,
                      .keys = detail::key_array(keys...),
                      .run = &detail::Runner<Fn, typename Sig::Params>::run_async,
                      .key_count = sizeof...(Key),
                      .check_payload_args = &detail::Runner<Fn, typename Sig::Params>::check};
}

// The rows, fixed at build time.
std::span<const CommandEntry> command_table() noexcept;

// False: no row of that name (byte for byte); the call is left unanswered
// for the shell's not-found reply.
bool invoke_handler(shell::Call& call, shell::App& app);

}  // namespace zarn::commands
