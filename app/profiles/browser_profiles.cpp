// The profile store. Every read-write open migrates (the two later columns
// are added when missing and rows without a profile id get one) inside one
// immediate transaction, so every caller sees the current column set. Saves
// and deletes are one immediate transaction each: a failure at any step
// rolls back, so no half-done change is ever visible to the host program,
// which reads the same table. Database errors are turned into the store's
// one text by `ProfileError`, and nowhere else.
#include "profiles/browser_profiles.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "desktop_core/profile_database.hpp"
#include "desktop_core/browser_login.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/secret.hpp"
#include "profiles/extension_state.hpp"

namespace zarn::app {

namespace {

namespace sql = desktop_core::sql;
using Blob = std::vector<std::uint8_t>;

// The error of this layer: its own texts, and any database failure as the
// one text the user sees.
struct ProfileError {
  std::string text;
  ProfileError(std::string message) : text(std::move(message)) {}                       // NOLINT
  ProfileError(std::string_view message) : text(message) {}                              // NOLINT
  // These constructors are implicit so that ZARN_TRY can pass a desktop_core error straight out of
  // a function returning Step. What the original error said is dropped at this point.
  ProfileError(const desktop_core::DesktopError&) : text(browser_profiles_failed_text) {}  // NOLINT
};
template <class T>
using Step = std::expected<T, ProfileError>;

// The way out of this layer: the public functions wrap their Step in this, so callers receive a
// plain text and never see ProfileError. A void step has no value to move, hence the separate
// branch.
template <class T>
ProfileResult<T> to_result(Step<T> step) {
  if (!step) return std::unexpected(std::move(step.error().text));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*step);
}

constexpr std::string_view create_browser_profile =
    "CREATE TABLE IF NOT EXISTS browser_profile (id INTEGER PRIMARY KEY AUTOINCREMENT, browser TEXT NOT NULL, "
    "account_label TEXT NOT NULL, account_blob BLOB NOT NULL, password_blob BLOB NOT NULL, profile_revision INTEGER "
    "NOT NULL DEFAULT 1)";

// The immediate transaction takes the write lock before the columns are looked at. With a later
// lock, two openers could both find a column missing, and the second ALTER TABLE would fail on a
// duplicate column.
Step<void> migrate(sql::Connection& db) {
  ZARN_TRY(transaction, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));
  // This creates the table without owner_key and profile_id, so a brand-new table passes through
  // the same two ALTER TABLE steps as an old one. An existing table is left as it is.
  ZARN_TRY_VOID(db.exec(create_browser_profile));
  bool has_owner = false;
  bool has_profile_id = false;
  {
    ZARN_TRY(info, db.prepare("PRAGMA table_info(browser_profile)"));
    while (true) {
      ZARN_TRY(more, info.step());
      if (!more) break;
      // Column 1 of a table_info row is the column's name.
      ZARN_TRY(name, info.column_text(1));
      has_owner = has_owner || name == "owner_key";
      has_profile_id = has_profile_id || name == "profile_id";
    }
  }
  if (!has_owner) ZARN_TRY_VOID(db.exec("ALTER TABLE browser_profile ADD COLUMN owner_key TEXT"));
  if (!has_profile_id) ZARN_TRY_VOID(db.exec("ALTER TABLE browser_profile ADD COLUMN profile_id TEXT"));
  // The ids are collected first and updated afterwards, so the scan is finished before the rows it
  // selects on are changed.
  std::vector<std::int64_t> ids;
  {
    ZARN_TRY(select, db.prepare("SELECT id FROM browser_profile WHERE profile_id IS NULL"));
    while (true) {
      ZARN_TRY(row, select.next_row<std::int64_t>());
      if (!row) break;
      ids.push_back(std::get<0>(*row));
    }
  }
  for (const auto id : ids) {
    ZARN_TRY(update,
             db.prepare("UPDATE browser_profile SET profile_id=:profile_id WHERE id=:id AND profile_id IS NULL"));
    ZARN_TRY_VOID(update.bind_named({{":profile_id", desktop_core::new_uuid_v4_text()}, {":id", id}}));
    ZARN_TRY_VOID(update.run());
  }
  ZARN_TRY_VOID(transaction.commit());
  return {};
}

// Each read-write path in this store opens through here, and so may rely on the table and both
// later columns. On an up-to-date database the migration finds nothing to add and commits.
Step<sql::Connection> open_migrated(const BrowserProfiles& profiles) {
  // NOMUTEX means SQLite does not serialize use of this connection, so it must not be used by two
  // threads at the same time. CREATE makes the file on first use, but not its parent folder.
  ZARN_TRY(db, sql::Connection::open(profiles.database_path,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                         SQLITE_OPEN_NOMUTEX,
                                     browser_profiles_busy_timeout_ms));
  // Before and outside the transaction: the pragma cannot change inside one.
  ZARN_TRY_VOID(db.exec("PRAGMA secure_delete=1"));
  ZARN_TRY_VOID(migrate(db));
  return std::move(db);
}

// ---- accounts ---------------------------------------------------------------

bool is_control(char32_t c) noexcept { return c <= 31 || (c >= 127 && c <= 159); }

// A shape check, not a full address grammar: exactly one '@' with something before it, and a
// domain of at least two non-empty parts. The length limit counts bytes, not characters.
bool is_email_account(std::string_view account) {
  if (account.size() > max_profile_email_bytes) return false;
  const auto at = account.find('@');
  if (at == std::string_view::npos || at == 0 || account.find('@', at + 1) != std::string_view::npos) return false;
  const auto domain = account.substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return false;
  // Walks the domain part by part. "b.com" gives "b" and "com" and passes; "b..com" has an empty
  // middle part, and "b." ends with an empty part because start then equals the domain's length.
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    const auto part = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Goes by Unicode scalar rather than byte, so white space and control characters outside ASCII
  // are refused too. next_scalar moves `pos` forward; the loop has no other step.
  for (std::size_t pos = 0; pos < account.size();) {
    const char32_t c = desktop_core::text::next_scalar(account, pos);
    if (desktop_core::text::is_white_space(c) || is_control(c)) return false;
  }
  return true;
}

// One leading '+' is allowed and not counted, so "+123456" is measured as six digits. Spaces and
// dashes between digits make the account invalid.
bool is_mobile_account(std::string_view account) {
  if (account.starts_with('+')) account.remove_prefix(1);
  if (account.size() < min_mobile_digits || account.size() > max_mobile_digits) return false;
  return std::ranges::all_of(account, [](char c) { return c >= '0' && c <= '9'; });
}

// A secret text that is wiped when dropped.
struct Plain {
  std::string text;
  explicit Plain(std::string value) noexcept : text(std::move(value)) {}
  // With copying deleted and a destructor declared there is no implicit move either, so the text
  // stays in the one object that wipes it.
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  ~Plain() { platform::secure_wipe(text.data(), text.size()); }
};

// Whether the blob holds exactly `expected`; an unreadable blob does not.
bool blob_holds(const Blob& blob, std::string_view expected) {
  auto plain = desktop_core::unprotect_with_dpapi(blob);
  if (!plain) return false;
  const Plain held(std::move(*plain));
  return held.text == expected;
}

// What a save writes beside the kind: each only where the input gave it.
struct SaveValues {
  std::string browser;
  std::optional<std::string> label;
  std::optional<Blob> account_blob;
  std::optional<Blob> password_blob;
};

// Turns the input into what a save may write, before any database is opened. A value left empty
// means "keep what is stored", which is possible only for an edit; without input.id, the label and
// both blobs are set on success.
Step<SaveValues> checked_values(const model::ProfileInput& input, std::string_view account) {
  SaveValues values{.browser = std::string(desktop_core::json::enum_name(input.browser, model::browser_names)),
                    .label = std::nullopt,
                    .account_blob = std::nullopt,
                    .password_blob = std::nullopt};
  // An edit may leave the account empty to keep the stored one; a new profile may not.
  const bool check_account = !account.empty() || !input.id;
  if (check_account) {
    values.label = profile_account_label(account);
    if (!values.label) return std::unexpected(ProfileError(invalid_account_text));
  }
  if (input.password.size() > max_profile_password_bytes) return std::unexpected(ProfileError(password_too_long_text));
  // A new account needs its password with it, so that a stored password is never paired with a
  // different account. Editing with both fields empty is accepted and can change only the kind;
  // editing with a password alone replaces just the password.
  if (input.password.empty() && (!input.id || !account.empty()))
    return std::unexpected(ProfileError(password_required_text));
  if (check_account) {
    ZARN_TRY(blob, desktop_core::protect_with_dpapi(account));
    values.account_blob = std::move(blob);
  }
  if (!input.password.empty()) {
    ZARN_TRY(blob, desktop_core::protect_with_dpapi(input.password));
    values.password_blob = std::move(blob);
  }
  return values;
}

// ---- save and delete ----------------------------------------------------------

Step<std::int64_t> edit_profile(sql::Connection& db, std::string_view owner_key, std::int64_t id,
                                const SaveValues& values) {
  // Works inside the caller's transaction and does not commit. A row of another owner gives the
  // same not-found text as a row that does not exist.
  std::string profile_id;
  std::string stored_browser;
  {
    ZARN_TRY(select, db.prepare("SELECT profile_id, browser FROM browser_profile WHERE id=:id AND owner_key=:owner"));
    ZARN_TRY_VOID(select.bind_named({{":id", id}, {":owner", owner_key}}));
    ZARN_TRY(row, select.next_row<std::optional<std::string>, std::string>());
    if (!row) return std::unexpected(ProfileError(profile_not_found_text));
    profile_id = std::get<0>(*row).value_or("");
    stored_browser = std::get<1>(*row);
  }
  // Must run while `profile_id` still holds the stored id: a change of kind replaces it just
  // below, and the login filed under the old id could then no longer be found.
  ZARN_TRY_VOID(desktop_core::clear_browser_login_for_profile(db, profile_id));
  // A change of kind makes this a new profile in the old row. Going from chrome to edge at
  // revision 3 gives revision 4 and a fresh profile id; saving chrome again keeps both. The
  // revision also goes into the folder lookup in browser_profile_directory.
  const bool kind_changed = stored_browser != values.browser;
  if (kind_changed) profile_id = desktop_core::new_uuid_v4_text();
  // COALESCE keeps the stored column when the bound value is NULL. With only a new password given,
  // :label and :account_blob are NULL and stay as they were, while password_blob is replaced.
  ZARN_TRY(update, db.prepare("UPDATE browser_profile SET profile_revision=profile_revision+:increment, "
                              "profile_id=:profile_id, browser=:browser, "
                              "account_label=COALESCE(:label, account_label), "
                              "account_blob=COALESCE(:account_blob, account_blob), "
                              "password_blob=COALESCE(:password_blob, password_blob) "
                              "WHERE id=:id AND owner_key=:owner"));
  const auto blob_param = [](const std::optional<Blob>& blob) {
    return blob ? sql::Param(*blob) : sql::Param(std::nullopt);
  };
  ZARN_TRY_VOID(update.bind_named({{":increment", kind_changed ? 1 : 0},
                                   {":profile_id", profile_id},
                                   {":browser", values.browser},
                                   {":label", values.label},
                                   {":account_blob", blob_param(values.account_blob)},
                                   {":password_blob", blob_param(values.password_blob)},
                                   {":id", id},
                                   {":owner", owner_key}}));
  ZARN_TRY_VOID(update.run());
  // Returning before the caller's commit also takes back the login cleared above.
  if (db.changes() == 0) return std::unexpected(ProfileError(profile_deleted_text));
  return id;
}

// A row saved before rows had owners, with this kind, label, account and
// password: it becomes the owner's and keeps its folder and identity.
Step<std::optional<std::int64_t>> claim_legacy_profile(sql::Connection& db, std::string_view owner_key,
                                                       const SaveValues& values, std::string_view account,
                                                       std::string_view password) {
  std::optional<std::int64_t> claimed;
  {
    // The label narrows the candidates cheaply, but it is masked and different accounts can share
    // it, so the decrypted blobs decide. If several rows match, the lowest id is claimed and the
    // others stay without an owner.
    ZARN_TRY(select, db.prepare("SELECT id, account_blob, password_blob FROM browser_profile WHERE owner_key IS NULL "
                                "AND browser=:browser AND account_label=:label ORDER BY id ASC"));
    ZARN_TRY_VOID(select.bind_named({{":browser", values.browser}, {":label", values.label}}));
    while (!claimed) {
      ZARN_TRY(row, select.next_row<std::int64_t, Blob, Blob>());
      if (!row) break;
      const auto& [id, account_blob, password_blob] = *row;
      // The stored blobs are decrypted and compared as plain text because DPAPI output differs
      // between runs, even for equal input. Comparing against a freshly protected blob would not
      // match.
      if (blob_holds(account_blob, account) && blob_holds(password_blob, password)) claimed = id;
    }
  }
  if (!claimed) return claimed;
  // Only the owner changes. Id, revision, profile id and the stored blobs stay, which is what
  // keeps the existing folder in use.
  ZARN_TRY(update, db.prepare("UPDATE browser_profile SET owner_key=:owner WHERE id=:id AND owner_key IS NULL"));
  ZARN_TRY_VOID(update.bind_named({{":owner", owner_key}, {":id", *claimed}}));
  ZARN_TRY_VOID(update.run());
  return claimed;
}

// Requires values checked without an input id: both blobs are dereferenced here unconditionally.
// The revision is not listed, so the column's default of 1 applies.
Step<std::int64_t> insert_profile(sql::Connection& db, std::string_view owner_key, const SaveValues& values) {
  ZARN_TRY(insert, db.prepare("INSERT INTO browser_profile (browser, account_label, account_blob, password_blob, "
                              "profile_id, owner_key) VALUES (:browser, :label, :account_blob, :password_blob, "
                              ":profile_id, :owner)"));
  ZARN_TRY_VOID(insert.bind_named({{":browser", values.browser},
                                   {":label", values.label},
                                   {":account_blob", *values.account_blob},
                                   {":password_blob", *values.password_blob},
                                   {":profile_id", desktop_core::new_uuid_v4_text()},
                                   {":owner", owner_key}}));
  ZARN_TRY_VOID(insert.run());
  // This is the last insert on this connection, so inserts by other programs do not disturb it.
  return db.last_insert_rowid();
}

Step<std::int64_t> save_profile(const BrowserProfiles& profiles, std::string_view owner_key,
                                const model::ProfileInput& input) {
  // An account of nothing but white space becomes empty here, which for an edit means "unchanged".
  // The password is not trimmed.
  const std::string account(desktop_core::text::trim(input.account));
  // Checked before the open, so refused input neither creates nor migrates the database.
  ZARN_TRY(values, checked_values(input, account));
  ZARN_TRY(db, open_migrated(profiles));
  ZARN_TRY(transaction, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));
  std::int64_t id = 0;
  // An input id selects an edit. Without one, an ownerless row with the same data is claimed
  // first, and a new row is inserted only when there is none; otherwise the old row would be left
  // behind as a duplicate.
  if (input.id) {
    ZARN_TRY(edited, edit_profile(db, owner_key, *input.id, values));
    id = edited;
  } else {
    ZARN_TRY(claimed, claim_legacy_profile(db, owner_key, values, account, input.password));
    if (claimed) {
      id = *claimed;
    } else {
      ZARN_TRY(inserted, insert_profile(db, owner_key, values));
      id = inserted;
    }
  }
  ZARN_TRY_VOID(transaction.commit());
  return id;
}

// Reads the row first because the login is cleared by profile id, which is gone once the row is
// deleted. Clearing and deleting share the transaction, so either both take effect or neither
// does.
Step<void> delete_profile(const BrowserProfiles& profiles, std::string_view owner_key, std::int64_t id) {
  ZARN_TRY(db, open_migrated(profiles));
  ZARN_TRY(transaction, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));
  std::string profile_id;
  {
    ZARN_TRY(select, db.prepare("SELECT profile_id FROM browser_profile WHERE id=:id AND owner_key=:owner"));
    ZARN_TRY_VOID(select.bind_named({{":id", id}, {":owner", owner_key}}));
    ZARN_TRY(row, select.next_row<std::optional<std::string>>());
    if (!row) return std::unexpected(ProfileError(profile_not_found_text));
    profile_id = std::get<0>(*row).value_or("");
  }
  ZARN_TRY_VOID(desktop_core::clear_browser_login_for_profile(db, profile_id));
  ZARN_TRY(remove, db.prepare("DELETE FROM browser_profile WHERE id=:id AND owner_key=:owner"));
  ZARN_TRY_VOID(remove.bind_named({{":id", id}, {":owner", owner_key}}));
  ZARN_TRY_VOID(remove.run());
  if (db.changes() == 0) return std::unexpected(ProfileError(profile_deleted_text));
  ZARN_TRY_VOID(transaction.commit());
  return {};
}

// Uses the migrating open, so on a fresh data folder the answer is false rather than an error
// about a missing table.
Step<bool> profile_exists(const BrowserProfiles& profiles, std::string_view owner_key, std::string_view profile_id) {
  ZARN_TRY(db, open_migrated(profiles));
  ZARN_TRY(select, db.prepare("SELECT EXISTS(SELECT 1 FROM browser_profile WHERE owner_key=:owner AND "
                              "profile_id=:profile_id)"));
  ZARN_TRY_VOID(select.bind_named({{":owner", owner_key}, {":profile_id", profile_id}}));
  ZARN_TRY(row, select.next_row<bool>());
  return row && std::get<0>(*row);
}

// Reads without migrating, and therefore depends on an earlier read-write open having created the
// table with owner_key and profile_id; init_browser_profiles performs such an open.
Step<model::BrowserManagementView> list_profiles(const BrowserProfiles& profiles, std::string_view owner_key,
                                                const std::set<std::string>& live_profiles) {
  model::BrowserManagementView view;
  {
    ZARN_TRY(db, sql::Connection::open(profiles.database_path,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                       browser_profiles_busy_timeout_ms));
    ZARN_TRY(select, db.prepare("SELECT id, browser, account_label, profile_id, profile_revision FROM browser_profile "
                                "WHERE owner_key=:owner ORDER BY id DESC"));
    ZARN_TRY_VOID(select.bind_named({{":owner", owner_key}}));
    while (true) {
      ZARN_TRY(row, (select.next_row<std::int64_t, std::string, std::string, std::optional<std::string>,
                                     std::int64_t>()));
      if (!row) break;
      // `revision` is needed only to find the folder whose extension state is read; it is not part
      // of the record.
      auto& [id, browser, label, profile_id, revision] = *row;
      auto record = model::BrowserProfileRecord{
          .id = id,
          .browser = std::move(browser),
          .account_label = std::move(label),
          .profile_id = profile_id.value_or(""),
          .official_plugin = extension_install_state(browser_profile_directory(profiles, id, revision)),
          .official_port = false};
      // Set after the record is built, because the lookup uses the id already normalized there,
      // where NULL became an empty text.
      record.official_port = live_profiles.contains(record.profile_id);
      view.profiles.push_back(std::move(record));
    }
  }
  constexpr std::array all = {model::Browser::Chrome, model::Browser::Edge, model::Browser::Browser360,
                              model::Browser::Ziniao, model::Browser::Zhanfu};
  // The connection was closed with the block above, so it is not held open during the search for
  // installed browsers. A kind counts as installed when the result has an entry for it.
  const auto found = discover_browser_executables(all);
  view.chrome = found.contains(model::Browser::Chrome);
  view.edge = found.contains(model::Browser::Edge);
  view.browser360 = found.contains(model::Browser::Browser360);
  view.ziniao = found.contains(model::Browser::Ziniao);
  view.zhanfu = found.contains(model::Browser::Zhanfu);
  return view;
}

}  // namespace

std::map<model::Browser, std::filesystem::path> discover_browser_executables(std::span<const model::Browser> kinds) {
  namespace discovery = platform::browser_discovery;
  // One order for both enums, so a kind converts by its position.
  static_assert(static_cast<int>(discovery::Kind::Zhanfu) == static_cast<int>(model::Browser::Zhanfu) &&
                static_cast<int>(discovery::Kind::Edge) == static_cast<int>(model::Browser::Edge));
  std::vector<discovery::Kind> wanted;
  // The cast carries the numeric value over unchanged. A kind added or moved in one enum has to be
  // added or moved in the other, and the assertion above compares only two of the positions.
  for (const auto kind : kinds) wanted.push_back(static_cast<discovery::Kind>(kind));
  std::map<model::Browser, std::filesystem::path> found;
  // emplace keeps the first path when a kind is reported more than once.
  for (auto& [kind, path] : discovery::discover_browser_executables(wanted))
    found.emplace(static_cast<model::Browser>(kind), std::move(path));
  return found;
}

// The paths are only put together here; the database file appears with the first read-write open.
BrowserProfiles browser_profiles_state(const std::filesystem::path& data_folder) {
  return BrowserProfiles{.database_path = data_folder / "browser-profiles.sqlite3",
                         .profiles_folder = data_folder / "browser-profiles",
                         .gate = new_blocking_gate(browser_profiles_gate_limit)};
}

ProfileResult<sql::Connection> open_browser_profiles_db(const BrowserProfiles& profiles) {
  return to_result(open_migrated(profiles));
}

// For readers that must not change the store: without the CREATE flag a missing file is an error,
// and no migration runs. The explicit Step converts the database error into the store's text
// before to_result unwraps it.
ProfileResult<sql::Connection> open_browser_profiles_read_only(const BrowserProfiles& profiles) {
  return to_result(Step<sql::Connection>(sql::Connection::open(
      profiles.database_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      browser_profiles_busy_timeout_ms)));
}

// The migrating open comes first, so that the read-only readers find the table and its columns
// afterwards. The clearing is given no owner and no profile, unlike the clearing done by an edit
// or a delete.
ProfileResult<void> init_browser_profiles(const BrowserProfiles& profiles) {
  ZARN_TRY(db, open_browser_profiles_db(profiles));
  return desktop_core::clear_browser_logins(db);
}

ProfileResult<bool> browser_profile_exists(const BrowserProfiles& profiles, std::string_view owner_key,
                                           std::string_view profile_id) {
  return to_result(profile_exists(profiles, owner_key, profile_id));
}

// Pass the revision stored in the row. An edit of account or password leaves id and revision alone
// and so leads to the same folder, while a change of kind raises the revision.
std::filesystem::path browser_profile_directory(const BrowserProfiles& profiles, std::int64_t id,
                                                std::int64_t revision) {
  return desktop_core::profile_folder(profiles.profiles_folder, id, revision);
}

// Both the validity check for accounts and the mask shown in their place: no value means neither
// form fits. claim_legacy_profile searches by this text, so a changed mask would no longer find
// ownerless rows saved with the old one.
std::optional<std::string> profile_account_label(std::string_view account) {
  if (is_email_account(account)) {
    const auto local = account.substr(0, account.find('@'));
    if (desktop_core::text::scalar_count(local) >= 2)
      return std::string(desktop_core::text::scalar_prefix(local, 1)) + "***@***";
    return std::string("****@***");
  }
  // A number ending in 1234 becomes "*******1234"; the seven stars are fixed and say nothing about
  // its length. This relies on min_mobile_digits being at least four, as a shorter account would
  // make the offset wrap and substr throw.
  if (is_mobile_account(account)) return "*******" + std::string(account.substr(account.size() - 4));
  return std::nullopt;
}

// Returns the id of the row written. For input without an id this may be an existing row that was
// claimed, not necessarily a new one.
ProfileResult<std::int64_t> upsert_browser_profile(const BrowserProfiles& profiles, std::string_view owner_key,
                                                   const model::ProfileInput& input) {
  return to_result(save_profile(profiles, owner_key, input));
}

ProfileResult<void> remove_browser_profile(const BrowserProfiles& profiles, std::string_view owner_key,
                                           std::int64_t id) {
  return to_result(delete_profile(profiles, owner_key, id));
}

}  // namespace zarn::app

namespace zarn::app {

ProfileResult<model::BrowserManagementView> list_browser_profiles(const BrowserProfiles& profiles,
                                                                  std::string_view owner_key,
                                                                  const std::set<std::string>& live_profiles) {
  return to_result(list_profiles(profiles, owner_key, live_profiles));
}

// Combines two sources: the live plugin profiles from the state store, and the owner's rows from
// the profile database.
ProfileResult<model::BrowserManagementView> load_browser_management(const std::filesystem::path& state_path,
                                                                    const BrowserProfiles& profiles,
                                                                    std::string_view owner_key) {
  // Read before the profiles are listed. If it fails the whole view fails, rather than showing
  // each profile as having no live port.
  auto live = desktop_core::live_plugin_profiles(desktop_core::StateStore{state_path});
  if (!live) return std::unexpected(std::string(plugin_ports_unreadable_text));
  return list_browser_profiles(profiles, owner_key, *live);
}

}  // namespace zarn::app
