// The host's side of the plug-in query port. Every change is a
// compare-and-set statement or a short immediate transaction: the desktop
// program and other hosts change the same rows at any moment, and a lost race
// shows as a row count of zero.
#include "desktop_core/plugin_port.hpp"

#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

using rows::execute;
using rows::prepare_bound;

// An id made only of blanks is refused even when its length fits.
bool valid_port_id(std::string_view id) noexcept {
  return id.size() <= plugin_query_max_id_bytes && !text::is_blank(id);
}

}  // namespace

Result<void> register_plugin_port(const std::filesystem::path& state_path, std::string_view connection_id,
                                  std::string_view profile_id) {
  // Malformed ids are answered with the same error as a port owned by another profile.
  if (!valid_port_id(connection_id) || !valid_port_id(profile_id)) {
    return std::unexpected(ErrorCode::PluginQueryStale);
  }
  // The names bound below refer into opened, which therefore has to live until the end of the
  // function.
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;
  ZARN_TRY(transaction, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));
  // Done under the write lock and before the owner is read, so the lookup sees the tables as the
  // purge left them.
  ZARN_TRY_VOID(purge_plugin_queue(db, now));

  ZARN_TRY(owner, rows::select_value<std::string>(
                      db, "SELECT profile_id FROM desktop_plugin_query_port WHERE connection=:connection",
                      {{":connection", connection_id}}));
  // Leaving here skips the commit, so the purge above is undone as well.
  if (owner && *owner != profile_id) return std::unexpected(ErrorCode::PluginQueryStale);
  // Only the stamp changes for a port that is already known; its profile and its queue stay as
  // they are.
  if (owner) {
    ZARN_TRY_VOID(execute(db, "UPDATE desktop_plugin_query_port SET last_seen=:now WHERE connection=:connection",
                          {{":connection", connection_id}, {":now", now}}));
  } else {
    // A new port of the profile: questions queued for its other ports were
    // meant for a connection that is going away.
    ZARN_TRY_VOID(execute(db,
                          "DELETE FROM desktop_plugin_query WHERE connection IN ( "
                          "SELECT connection FROM desktop_plugin_query_port WHERE profile_id=:profile )",
                          {{":profile", profile_id}}));
    // The new row is added after the delete, which finds the profile's ports by subselect and
    // would otherwise include this one.
    ZARN_TRY_VOID(execute(db,
                          "INSERT INTO desktop_plugin_query_port(connection,profile_id,last_seen) "
                          "VALUES(:connection,:profile,:now)",
                          {{":connection", connection_id}, {":profile", profile_id}, {":now", now}}));
  }
  // Until this commit other connections see neither the dropped questions nor the new port.
  return transaction.commit();
}

// Checks that the port is live, renews its stamp, then takes at most one question. An empty
// optional means there is nothing to do now and the caller can poll again; PluginQueryOffline
// means the port has to be registered again.
Result<std::optional<json::Value>> poll_plugin_port(const std::filesystem::path& state_path,
                                                    std::string_view connection_id) {
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;

  ZARN_TRY(seen, rows::select_value<std::int64_t>(
                     db, "SELECT last_seen FROM desktop_plugin_query_port WHERE connection=:connection",
                     {{":connection", connection_id}}));
  // Empty when the connection was never registered or its port was removed, which is treated like
  // an expired port.
  const std::optional<std::int64_t> last_seen = seen;
  // A port seen in the future (the clock went back) counts as expired too.
  if (!last_seen || *last_seen < now - plugin_port_live_seconds || *last_seen > now) {
    return std::unexpected(ErrorCode::PluginQueryOffline);
  }
  // The stamp is written at most once for each value of now, which spares a write on rapid polls.
  if (*last_seen < now) {
    ZARN_TRY(refreshed, execute(db,
                                "UPDATE desktop_plugin_query_port SET last_seen=:now WHERE connection=:connection "
                                "AND last_seen=:seen",
                                {{":connection", connection_id}, {":seen", *last_seen}, {":now", now}}));
    if (refreshed != 1) return std::optional<json::Value>{};  // another writer moved the row
  }

  // This select only proposes a candidate. The claim is made by the update in
  // mark_plugin_query_sent, which tests sent and expires_at again.
  ZARN_TRY(request_id, rows::select_value<std::string>(
                           db,
                           "SELECT request_id FROM desktop_plugin_query WHERE connection=:connection "
                           "AND sent=0 AND expires_at>:now ORDER BY rowid LIMIT 1",
                           {{":connection", connection_id}, {":now", now}}));
  if (!request_id) return std::optional<json::Value>{};
  // Marked sent before it is written: a failed write leaves it sent and the
  // desktop's question runs into its own time-out.
  ZARN_TRY(payload, mark_plugin_query_sent(db, *request_id, connection_id, now));
  // Another host claimed the candidate first. No other question is tried in this call.
  if (!payload) return std::optional<json::Value>{};
  auto question = json::parse(*payload);
  // The question stays marked as sent, so one broken payload cannot hold up those queued behind
  // it.
  if (!question) return std::unexpected(ErrorCode::PluginQueryStale);
  return std::optional<json::Value>(std::move(*question));
}

// Claims and reads the question in a single statement. An empty optional means it was already
// sent, has expired or belongs to another connection.
Result<std::optional<std::string>> mark_plugin_query_sent(sql::Connection& db, std::string_view request_id,
                                                          std::string_view connection_id, std::int64_t now) {
  ZARN_TRY(update, prepare_bound(db,
                                 "UPDATE desktop_plugin_query SET sent=1 WHERE request_id=:request "
                                 "AND connection=:connection AND sent=0 AND expires_at>:now RETURNING payload",
                                 {{":request", request_id}, {":connection", connection_id}, {":now", now}}));
  std::optional<std::string> payload;
  // Stepped to its end so the update is complete before the next statement.
  for (;;) {
    ZARN_TRY(row, update.next_row<std::string>());
    if (!row) return payload;
    // Moved out of the row at once, because the next step of the statement replaces the row.
    payload = std::move(std::get<0>(*row));
  }
}

Result<void> store_plugin_query_result(const std::filesystem::path& state_path, std::string_view connection_id,
                                       const json::Value& reply) {
  const json::Value* request_id = json::find_path(reply, {"requestId"});
  const json::Value* ok = json::find_path(reply, {"ok"});
  const json::Value* data = json::find_path(reply, {"data"});
  // The request id gets the same length and blank test as a port id. All of this runs before the
  // database is opened, so a malformed reply never reaches it.
  if (!request_id || !request_id->is_string() || !valid_port_id(request_id->get_ref<const std::string&>()) ||
      !ok || !ok->is_boolean() || !json::is_string_equal(json::find_path(reply, {"type"}), "query_result") ||
      (ok->get<bool>() && (!data || !data->is_object()))) {
    return std::unexpected(ErrorCode::PluginQueryStale);
  }
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;
  // Question and port are tested together with the write, so a port that expires or is removed
  // just before cannot still deliver an answer. A stamp later than now fails the BETWEEN, the same
  // rule as in poll_plugin_port.
  ZARN_TRY(stored, execute(db,
                           "UPDATE desktop_plugin_query SET result=:result WHERE request_id=:request "
                           "AND connection=:connection AND sent=1 AND result IS NULL AND expires_at>:now "
                           "AND EXISTS(SELECT 1 FROM desktop_plugin_query_port "
                           "WHERE connection=:connection AND last_seen BETWEEN :live_since AND :now)",
                           {{":request", request_id->get_ref<const std::string&>()},
                            {":connection", connection_id},
                            {":result", json::write(reply)},
                            {":now", now},
                            {":live_since", now - plugin_port_live_seconds}}));
  // A repeated reply ends here too, since the first one already filled result.
  if (stored != 1) return std::unexpected(ErrorCode::PluginQueryStale);
  return {};
}

// The row count is not looked at, so removing a port twice is no error. No transaction is opened
// here; whether the delete stands alone or belongs to a larger change is up to the caller.
Result<void> remove_plugin_port(sql::Connection& db, std::string_view connection_id) {
  ZARN_TRY_VOID(execute(db, "DELETE FROM desktop_plugin_query_port WHERE connection=:connection",
                        {{":connection", connection_id}}));
  return {};
}

}  // namespace desktop_core
