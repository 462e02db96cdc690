// The cloud's replies as the desktop program reads them. A stand-in for the
// HTTP client answers the program's requests from the input.
//
// Input: either one reply body, which every request of today's checks gets
// (after the scripted sign-in where one is needed), or a line naming one
// operation ("#status", "#pairing", ...; see `operations` below; "#rules"
// may name one kind of rule operation after a space, else it runs them
// all) and then the bodies of its replies, separated by lines "#then":
// each request gets the next body, the last one answers every request
// after it.
//
// Sections:
//   1. the stand-in client and the desks (a cloud over its own database,
//      signed in, with the device row in a known state before each input);
//   2. one body for everything: the envelope (a success code is 0 or 200,
//      the data comes out for 0 only, a user id is a positive decimal
//      without a sign), the sign-in (a refused one leaves no saved login on
//      disk; an accepted one is signed in as the reply's user and its saved
//      login reads back the same), the release notes (what the page reader
//      accepts the service check calls available, and the page written out
//      reads back the same), the daily report (every figure it takes
//      follows the value rules), the saved login and WeChat records (they
//      read back the same once written);
//   3. the named operations, each with what its reply may and may not do:
//      the device status and the account's shops (the shops, targets and
//      counts are the reply's, a failure leaves the device row as it was,
//      only a rejected token is dropped), the pairing (stored exactly as
//      the replies gave it, or nothing stored), the rule operations (the
//      reply's data unchanged, the execution-device answer only where the
//      operation checks for it, the device log line with suffixes only),
//      the compliance templates (only templates of the shop, at most 21
//      page requests, a refused attach leaves the task as it was, a shared
//      one loses the kinds that do not cross shops), the WeChat binding and
//      report simulation (the reply's record in the page's form, a QR code
//      that is a PNG with at most 300 s left), the help centre's notices,
//      the plug-in version with its download address, the account actions,
//      the login checks, the claimed task with the payloads made of it, and
//      the toolbox site's session script (the user's data stays inside its
//      text literal).
#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/rules.hpp"
#include "automation/wechat_binding.hpp"
#include "cloud/account_actions.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_log.hpp"
#include "cloud/device.hpp"
#include "cloud/device_link.hpp"
#include "cloud/login.hpp"
#include "cloud/portal.hpp"
#include "cloud/release_notes.hpp"
#include "cloud/server_requests.hpp"
#include "cloud/toolbox_links.hpp"
#include "cloud/url.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "dispatch/claims.hpp"
#include "dispatch/daily_report.hpp"
#include "dispatch/templates.hpp"
#include "model/account_records.hpp"
#include "model/task_records.hpp"
#include "model/wechat.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"
#include "shopdesk/build_settings.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cloud = zarn::cloud;
namespace dispatch = zarn::dispatch;
namespace json = desktop_core::json;
using cloud::Json;

// ---------------------------------------------------------------------------
// 1. The stand-in client and the desks

constexpr std::uint64_t pinned_clock = 1'800'000'000;
constexpr std::string_view phone = "13800005678";
// The userId of user_reply as text. The two must change together, or the checks that compare the
// signed-in user with it fail.
constexpr std::string_view account_id = "42";
constexpr std::string_view token_reply = R"({"code":0,"data":{"token":"tok-7c1d9e0a55b24f0e"}})";
constexpr std::string_view user_reply = R"({"code":0,"data":{"userId":42}})";
// Exclusive: a count in the daily report must be below it.
constexpr std::uint64_t count_limit = 9'007'199'254'740'992;  // 2^53
// Counts the digits before the decimal point; a sign and the decimals come on top.
constexpr std::size_t max_amount_digits = 18;
// The device row every device operation starts from.
constexpr std::string_view install_id = "8c6d1f0e-2b7a-4e59-9d3c-5a1b2c3d4e5f";
// The device log line shows the last eight digits of both ids: 3f6a7c88 for this one and 2c3d4e5f
// for the install id.
constexpr std::string_view device_id = "7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88";
// Has the 43 bytes that secret_member demands of a device token.
const std::string device_token(43, 'd');

// Both newlines belong to the separator, so a "#then" on the very first line of the replies is
// body text.
constexpr std::string_view then_line = "\n#then\n";

// What a check may look at afterwards: the pairing compares bodies and token headers, the
// templates count URLs.
struct Sent {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::optional<std::string> token;  // the "token" header
};

// Answers the bodies in turn, the last one for every request after it,
// always with HTTP 200, and keeps what was sent.
class ScriptedTransport final : public cloud::HttpTransport {
 public:
  // Starts a new script: the turn goes back to the first body and the record is emptied, so what a
  // check reads from sent() belongs to its own operation. Call it before each operation.
  void answer(std::vector<std::string> bodies) {
    std::lock_guard lock(mutex_);
    bodies_ = std::move(bodies);
    turn_ = 0;
    sent_.clear();
  }
  // A copy made under the lock, so the caller can go through it while further requests are
  // recorded.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  zarn::shell::Result<cloud::HttpResponse, cloud::TransportError> send(const cloud::HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    const auto token = request.header("token");
    // Recorded before the answer is chosen, so a request counts even when no body was scripted.
    sent_.push_back({request.method, request.url, request.body,
                     token ? std::optional<std::string>(*token) : std::nullopt});
    cloud::HttpResponse response;
    response.status = 200;
    // The index stops at the last body: two bodies answer turns 0, 1, 2 as first, second, second.
    // Without bodies the reply is an empty text, still with status 200.
    if (!bodies_.empty()) response.body = bodies_[std::min(turn_, bodies_.size() - 1)];
    ++turn_;
    return response;
  }

 private:
  // Guards the bodies, the turn and the record together, so two requests sent at once get their
  // own turns.
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::size_t turn_ = 0;
  std::vector<Sent> sent_;
};

// One cloud over its own database, with the transport kept beside it so that a check can script
// replies and read requests while the cloud sends them.
struct Desk {
  fs::path store;
  // Shared with the function inside the cloud's HttpCell, which hands out this same object for its
  // requests.
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::unique_ptr<cloud::Cloud> cloud;
  // A copy taken right after the sign-in; restore_login writes it back, and the checks take the
  // expected token and base URL from it.
  std::optional<cloud::LoginSession> login;  // as the sign-in left it
};

// The state database has to exist before the cloud is made over its path, so it is opened once
// here and the returned store is dropped. Replacing the HttpCell keeps the cloud's requests away
// from the network.
Desk make_desk(std::string_view name) {
  Desk desk;
  const fs::path folder = fuzz::private_folder() / std::string(name);
  fs::create_directories(folder);
  desk.store = folder / "state.sqlite3";
  fuzz::require(desktop_core::open_state_database(desk.store).has_value(), "the state database does not open");
  desk.cloud = std::make_unique<cloud::Cloud>(cloud::new_cloud(desk.store));
  // The lambda captures its own shared pointer by value; a reference to the local desk would
  // dangle once the desk is returned.
  auto transport = desk.transport;
  desk.cloud->http = std::make_shared<cloud::HttpCell>(
      [transport]() -> cloud::Result<std::shared_ptr<cloud::HttpTransport>> { return transport; });
  return desk;
}

// Signs in through the program's real path with two scripted replies: the token first, the user
// information second. The order matters, since the transport hands them out by turn.
void sign_in(Desk& desk) {
  desk.transport->answer({std::string(token_reply), std::string(user_reply)});
  fuzz::require(cloud::login_with_phone(*desk.cloud, "production", phone, "pw", "").has_value(),
                "the scripted sign-in fails");
  // The outer value says whether the slot could be read, the inner one whether a login is in it;
  // both are needed before the double dereference.
  const auto held = cloud::held_login(*desk.cloud);
  fuzz::require(held && *held, "the scripted sign-in holds no login");
  desk.login = **held;
}

// Puts the sign-in's login back: an input may have marked it device-only
// or ended it.
void restore_login(const Desk& desk) {
  auto slot = desk.cloud->login_state->lock();
  fuzz::require(slot.has_value(), "the login slot is broken");
  **slot = desk.login;
}

// One desk signed in for the operations that need a login, one that a
// sign-in is tried on with every input.
struct Desks {
  // Used by the named operations and by the release and report checks; its login is restored
  // before each input.
  Desk signed_in;
  // Kept apart because check_sign_in replaces its login and deletes its saved one, which would
  // upset the checks on the other desk.
  Desk signing_in;
  // Protected once and then written into the device row by set_link for each paired start.
  std::vector<std::uint8_t> token_blob;  // the device token, protected
};

// Builds the desks once, on the first call. The configuration folder and the clock are set before
// the first desk is made, so that the sign-in already sees them. Nothing called during the
// building may call desks() itself, as set_link does, because the static is not ready yet.
Desks& desks() {
  static Desks made = [] {
    ::setenv("XDG_CONFIG_HOME", (fuzz::private_folder() / "config").c_str(), 1);
    // A fixed clock makes one input give the same result on each run, and check_claim measures
    // leases against the same number.
    cloud::set_test_clock(pinned_clock);
    // The blob starts empty, since protecting the token can fail and is checked in its own step
    // below.
    Desks d{make_desk("signed-in"), make_desk("signing-in"), {}};
    sign_in(d.signed_in);
    auto blob = desktop_core::protect_with_dpapi(device_token);
    fuzz::require(blob.has_value(), "the device token does not protect");
    d.token_blob = std::move(*blob);
    return d;
  }();
  return made;
}

// The device row, every column.
struct LinkRow {
  std::string install_id;
  std::string base_url;
  std::string account_id;
  std::optional<std::vector<std::uint8_t>> verifier;
  std::optional<std::vector<std::uint8_t>> token;
  std::optional<std::string> device_id;
  // Compares all the columns, so "the row is unchanged" covers the protected token and the
  // verifier as well as the ids.
  friend bool operator==(const LinkRow&, const LinkRow&) = default;
};

// Reads the row afresh from the database file, so a check sees what the program really stored and
// not what it keeps in memory.
LinkRow read_link(const Desk& desk) {
  auto db = cloud::ensure_desktop_cloud_row(desk.store);
  fuzz::require(db.has_value(), "the device row does not open");
  auto select = db->prepare("SELECT install_id,base_url,account_id,verifier,token,device_id FROM desktop_cloud WHERE id=1");
  fuzz::require(select.has_value(), "the device row does not read");
  // The types stand in the order of the SELECT list, and the names below follow the same order; a
  // new column has to be added in all three places.
  auto row = select->next_row<std::string, std::string, std::string, std::optional<std::vector<std::uint8_t>>,
                              std::optional<std::vector<std::uint8_t>>, std::optional<std::string>>();
  // Three ways to fail end here: the step fails, a column has another type, or there is no row
  // with id 1.
  fuzz::require(row && *row, "the device row is missing");
  auto& [install, base, account, verifier, token, device] = **row;
  return {install, base, account, verifier, token, device};
}

// Paired with the signed-in account, or never paired.
void set_link(const Desk& desk, bool paired) {
  auto db = cloud::ensure_desktop_cloud_row(desk.store);
  fuzz::require(db.has_value(), "the device row does not open");
  auto update = db->prepare(
      "UPDATE desktop_cloud SET install_id=:install,base_url=:base,account_id=:account,verifier=NULL,token=:token,"
      "device_id=:device WHERE id=1");
  fuzz::require(update.has_value(), "the device row does not update");
  // An empty optional binds as NULL, so this one value serves both the paired and the unpaired
  // row.
  const std::optional<std::string> device = paired ? std::optional<std::string>(device_id) : std::nullopt;
  const auto& blob = desks().token_blob;
  // Both branches name the same four parameters, since bind_named refuses a statement with one
  // left out. The unpaired row has empty texts for base URL and account but NULL for the token and
  // device id. The verifier is cleared in both cases by the SQL itself.
  const bool done =
      paired ? update->bind_named({{":install", install_id},
                                   {":base", desk.login->base_url},
                                   {":account", account_id},
                                   {":token", blob},
                                   {":device", device}}).has_value()
             : update->bind_named({{":install", install_id},
                                   {":base", ""},
                                   {":account", ""},
                                   {":token", std::nullopt},
                                   {":device", device}}).has_value();
  // An UPDATE gives no rows, so one step carries it out; the check is that the step did not fail.
  fuzz::require(done && update->step().has_value(), "the device row does not update");
}

// The pairing check reads this counter before and after, to see whether a stored pairing was
// announced once.
std::uint64_t generation(const Desk& desk) {
  const auto value = cloud::device_generation(*desk.cloud);
  fuzz::require(value.has_value(), "the generation does not read");
  return *value;
}

// A reply body as the request layer reads it: discarded where it refuses
// the body (not JSON, or nested past the reader's bound).
Json reply_of(std::string_view body) {
  // The byte order mark is skipped because the request layer skips it; the checks must see the
  // value the program saw. A refused body is "discarded", which differs from the JSON null that
  // the body "null" gives.
  auto read = json::parse_ordered(body, {.skip_byte_order_mark = true});
  return read ? std::move(*read) : Json(Json::value_t::discarded);
}

// The replies of one input, as bodies and as JSON (discarded when a body
// is none).
struct Script {
  // The two lists run in parallel: replies[i] is bodies[i] parsed.
  std::vector<std::string> bodies;
  std::vector<Json> replies;

  // Stops at the last reply just as the transport does, so reply(1) is what the second request
  // received. With a single body reply(0) and reply(1) are the same. script_of puts in at least
  // one reply, which keeps size() - 1 from wrapping around.
  const Json& reply(std::size_t turn) const { return replies[std::min(turn, replies.size() - 1)]; }
  // For operations that may send several requests, where the answer can come from a later reply.
  bool any(const std::function<bool(const Json&)>& holds) const { return std::ranges::any_of(replies, holds); }
};

Script script_of(std::string_view text) {
  Script script;
  // n separators make n + 1 bodies, and an empty text makes one empty body. Searching goes on
  // after the removed separator, so two separators in a row need a newline of their own each to
  // enclose an empty body.
  for (;;) {
    const auto at = text.find(then_line);
    script.bodies.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + then_line.size());
  }
  for (const auto& body : script.bodies) script.replies.push_back(reply_of(body));
  return script;
}

// `code` is the JSON integer `value`.
bool code_is(const Json& reply, std::int64_t value) {
  if (!reply.is_object()) return false;
  const auto code = reply.find("code");
  if (code == reply.end() || !code->is_number_integer()) return false;
  // The parser keeps non-negative integers as unsigned. Reading 18446744073709551615 as signed
  // would give -1, so unsigned values are compared as unsigned. Codes such as "0" or 0.0 are no
  // integers and match nothing.
  if (code->is_number_unsigned()) return value >= 0 && code->get<std::uint64_t>() == static_cast<std::uint64_t>(value);
  return code->get<std::int64_t>() == value;
}
// A missing key and a value that is no object both give a shared null, so calls can be nested
// without checks in between: member(data_of(reply), "shops") is null for a reply without data. The
// result refers into the value passed in, which must outlive it.
const Json& member(const Json& value, std::string_view key) {
  static const Json null;
  if (!value.is_object()) return null;
  const auto found = value.find(key);
  return found == value.end() ? null : *found;
}
const Json& data_of(const Json& reply) { return member(reply, "data"); }
// Returns a copy, and nothing when the member is absent or of another type; an empty text is still
// a value.
std::optional<std::string> text_member(const Json& value, std::string_view key) {
  const auto& found = member(value, key);
  return found.is_string() ? std::optional(found.get<std::string>()) : std::nullopt;
}
// The reply's own non-empty `msg`.
std::optional<std::string> message_of(const Json& reply) {
  auto msg = text_member(reply, "msg");
  return msg && !msg->empty() ? msg : std::nullopt;
}


std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string upper_hex(unsigned char c) {
  static constexpr std::string_view digits = "0123456789ABCDEF";
  return {digits[c >> 4], digits[c & 15]};
}

// Digits alone, at least one; a sign is refused and leading zeros are allowed, so callers that
// care about those test for them.
bool decimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ---------------------------------------------------------------------------
// 2. One body for everything

void check_envelope(const Json& reply) {
  // Holds three readers against each other on one reply. Code 200 shows the difference between the
  // first two: it may count as success, yet read_envelope_data must still refuse to give data for
  // it.
  const auto code = cloud::integer_code(reply);
  if (cloud::is_success_code(reply)) fuzz::require(code == 0 || code == 200, "a success code that is neither 0 nor 200");
  fuzz::require(cloud::read_envelope_data(reply).has_value() == (code == 0), "data comes out for a code other than 0");
  if (const auto user = cloud::reply_user_id(reply)) {
    // Looking at the first digit refuses both "0" and "007"; "42" passes.
    fuzz::require(decimal(*user) && user->front() != '0', "a user id that is not a positive decimal");
  }
}

// Tries the body in both places of a sign-in. In the first pass it answers the login and the user
// request alike, so one body with a token and a user id can succeed. In the second a good token
// reply comes first, which lets a body with just the user part get that far.
void check_sign_in(Desk& desk, const std::string& body) {
  const fs::path saved = cloud::saved_login_path(desk.store);
  for (const bool body_is_login : {true, false}) {
    if (body_is_login)
      desk.transport->answer({body});  // the login reply, then getUserInfo
    else
      desk.transport->answer({std::string(token_reply), body});  // getUserInfo only
    const auto summary = cloud::login_with_phone(*desk.cloud, "production", phone, "pw", "");
    std::error_code error;
    if (!summary) {
      // Holds only because each accepted pass deletes its saved login below; otherwise an older
      // file would be found here.
      fuzz::require(!fs::exists(saved, error), "a refused sign-in left a saved login");
      continue;
    }
    const auto parsed = reply_of(body);
    // The expected user is read from the body in both passes, since the user information comes
    // from it each time.
    fuzz::require(summary->account_id == cloud::reply_user_id(parsed), "signed in as another user than the reply's");
    // Follows the file the whole way back: read from disk, unprotected, parsed. A login that is
    // right in memory but wrong on disk is caught this way.
    const auto bytes = platform::read_file(saved);
    fuzz::require(bytes.has_value(), "an accepted sign-in saved no login");
    auto plain = desktop_core::unprotect_with_dpapi(*bytes);
    fuzz::require(plain.has_value(), "the saved login does not unprotect");
    const auto record = model::read_saved_login(*plain);
    fuzz::require(record && record->account_id == summary->account_id && record->environment == "production",
                  "the saved login does not read back");
    // Leaves no saved login for the next pass or the next input.
    fuzz::require(cloud::delete_saved_login(*desk.cloud).has_value(), "the saved login cannot be deleted");
  }
}

void check_release_notes(Desk& desk, const std::string& body) {
  // One scripted body is enough for both calls, because the transport repeats the last one.
  desk.transport->answer({body});
  const auto page = cloud::read_release_page(*desk.cloud, 1);
  const auto service = cloud::check_service(*desk.cloud);
  // The service check must give a status whatever the body is; an unusable reply is expressed in
  // the status and not as an error.
  fuzz::require(service.has_value(), "the service check fails outright");
  fuzz::require(page.has_value() == (service->status == model::ServiceCheckStatus::Available),
                "the page reader and the service check disagree");
  if (!page) return;
  // The page is turned to text and parsed again before it is compared, so a value that the writer
  // or the parser alters is noticed too. Repeated keys are refused, as they would hide a member
  // written twice.
  const auto written = json::write(model::to_json(*page));
  const auto value = json::parse(written, {.refuse_duplicate_keys = true});
  fuzz::require(value.has_value(), "a written release page is no JSON");
  const auto again = model::read_release_page(*value);
  fuzz::require(again.has_value() && *again == *page, "a written release page reads back differently");
}

// An optional minus, 1 to 18 digits, then optionally a point with one or two digits. "-12.50"
// passes; ".5", "12." and "1.234" do not.
bool amount(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const auto dot = text.find('.');
  const auto whole = text.substr(0, dot);
  if (!decimal(whole) || whole.size() > max_amount_digits) return false;
  // For "12.50" the size is 5 and the point is at 2, so 5 - 2 - 1 = 2 decimals.
  return dot == std::string_view::npos || (decimal(text.substr(dot + 1)) && text.size() - dot - 1 <= 2);
}

void check_daily_report(Desk& desk, const std::string& body) {
  static constexpr std::array<std::string_view, 20> metrics{
      "todaySales",         "last7DaysSales",     "last30DaysSales",  "yesterdaySales",    "todayRevenue",
      "todayTotalCost",     "todayAdsCost",       "todayProfit",      "last7DaysRevenue",  "last7DaysTotalCost",
      "last7DaysAdsCost",   "last7DaysProfit",    "last30DaysRevenue", "last30DaysTotalCost", "last30DaysAdsCost",
      "last30DaysProfit",   "yesterdayRevenue",   "yesterdayTotalCost", "yesterdayAdsCost",  "yesterdayProfit"};
  // One metric per report: a figure that makes the program refuse the whole report then cannot
  // hide how it treats the others.
  for (const auto metric : metrics) {
    desk.transport->answer({body});
    const Json context{{"mallId", "634418212233"},
                       {"scope", {{"businessDate", "2026-12-15"}, {"metrics", {std::string(metric)}}}}};
    const auto report = dispatch::build_daily_report(*desk.cloud, account_id, context);
    // Refusing the reply is a valid outcome; the rules below bind the figures that were taken.
    if (!report) continue;
    fuzz::require(report->value("businessDate", "") == "2026-12-15", "the report is of another day");
    // The four names ending in "Sales" are counts and stand at the top level of the report; the
    // rest are amounts, kept as text under "amounts".
    if (metric.ends_with("Sales")) {
      const auto& count = (*report)[std::string(metric)];
      fuzz::require(count.is_number_unsigned() && count.get<std::uint64_t>() < count_limit, "a count breaks the rules");
    } else {
      const auto& value = (*report)["amounts"][std::string(metric)];
      fuzz::require(value.is_string() && amount(value.get<std::string>()), "an amount breaks the rules");
    }
  }
}

template <class Record, class Read>
void check_record_round_trip(const json::Value& value, Read read) {
  // A value the reader refuses proves nothing and is passed over. An accepted one must survive
  // writing, parsing and reading with no difference.
  const auto record = read(value);
  if (!record) return;
  const auto written = json::parse(json::write(model::to_json(*record)), {.refuse_duplicate_keys = true});
  fuzz::require(written.has_value(), "a written record is no JSON");
  const auto again = read(*written);
  fuzz::require(again.has_value() && *again == *record, "a written record reads back differently");
}

void check_records(std::string_view text) {
  // Tried on the raw text, before the JSON test below, because this reader takes text itself.
  if (const auto saved = model::read_saved_login(text)) {
    const auto again = model::read_saved_login(model::write_saved_login(*saved));
    fuzz::require(again.has_value() && *again == *saved, "a written saved login reads back differently");
  }
  const auto value = json::parse(text, {.refuse_duplicate_keys = true});
  if (!value) return;
  // A record may be the whole body or sit in the "data" of a reply, so both are tried. The
  // pointers go into value, which lives to the end of the function.
  std::vector<const json::Value*> candidates{&*value};
  if (value->is_object())
    if (const auto data = value->find("data"); data != value->end()) candidates.push_back(&*data);
  for (const auto* candidate : candidates) {
    check_record_round_trip<model::ScanResponse>(*candidate, [](const json::Value& v) { return model::read_scan_response(v); });
    check_record_round_trip<model::SimulationStatus>(*candidate,
                                                     [](const json::Value& v) { return model::read_simulation_status(v); });
    check_record_round_trip<model::ReleasePage>(*candidate, [](const json::Value& v) { return model::read_release_page(v); });
  }
}

void check_one_body(Desks& all, const std::string& body) {
  // The envelope check needs a parsed value, so bodies that are no JSON skip it. The requests
  // after it are made with such bodies as well, because the program has to cope with them.
  if (const auto reply = reply_of(body); !reply.is_discarded()) check_envelope(reply);
  check_records(body);
  check_sign_in(all.signing_in, body);
  check_release_notes(all.signed_in, body);
  check_daily_report(all.signed_in, body);
}

// ---------------------------------------------------------------------------
// 3. The named operations

// The elements of a JSON array as the readers hand them on.
bool same_elements(const std::vector<json::Value>& got, const Json& array) {
  // Compares length, order and content, with each element converted to the type the readers
  // return.
  if (!array.is_array() || got.size() != array.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != json::Value(array[i])) return false;
  return true;
}

// A count of the status data: a signed 64-bit JSON integer, else 0.
std::int64_t status_count(const Json& data, std::string_view key) {
  const auto& value = member(data, key);
  if (!value.is_number_integer()) return 0;
  // 9223372036854775807 is the largest value kept; one more counts as 0, as do 1.5 and "3". A
  // negative integer stays negative.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return 0;
  return value.get<std::int64_t>();
}

// The status read from `data`: shops, targets, the targets bound to a
// shop's own session, and the counts.
bool status_from(const model::CloudStatus& status, const Json& data) {
  // The shops must be an array. The targets may be missing or of another type, and then the status
  // must list none.
  if (!data.is_object() || !same_elements(status.shops, member(data, "shops"))) return false;
  const auto& targets = member(data, "targets");
  if (targets.is_array() ? !same_elements(status.targets, targets) : !status.targets.empty()) return false;
  // Rebuilds the expected map from the reply. A target counts when its profileId is the very key
  // that live_shop_key makes from this install and the mallId, so targets of other installs are
  // left out; they still appear in status.targets.
  std::map<std::string, std::string> bound;
  if (targets.is_array())
    for (const auto& target : targets) {
      const auto mall = text_member(target, "mallId");
      const auto profile = text_member(target, "profileId");
      if (mall && profile && *profile == cloud::live_shop_key(install_id, *mall)) bound[*mall] = *profile;
    }
  return status.session_profiles == bound && status.allowed_shop_count == status_count(data, "allowedShopCount") &&
         status.configured_shop_count == status_count(data, "configuredShopCount");
}

// Three outcomes are told apart: reauthorization, where the row loses its token and nothing else;
// an error, where the row is as before; and connected, where what was read must match one reply.
void check_status(Desk& desk, const Script& script) {
  set_link(desk, true);
  const auto before = read_link(desk);
  desk.transport->answer(script.bodies);
  const auto status = cloud::refresh_device_status(*desk.cloud);
  const auto after = read_link(desk);
  if (status && status->status == model::CloudLinkStatus::ReauthorizationRequired) {
    // The code may stand in any of the replies, since the refresh can send more than one request.
    fuzz::require(script.any([](const Json& r) { return code_is(r, 46102); }), "a token was dropped without 46102");
    // The expected row is the old one minus its token, compared whole, so a lost account or device
    // id is caught.
    auto dropped = before;
    dropped.token.reset();
    fuzz::require(after == dropped, "a rejected token took more of the device row with it");
    // The second refresh must give the same answer with an unchanged number of requests: without a
    // token there is nothing to ask the service with.
    const auto sent = desk.transport->sent().size();
    const auto again = cloud::refresh_device_status(*desk.cloud);
    fuzz::require(again && again->status == model::CloudLinkStatus::ReauthorizationRequired &&
                      desk.transport->sent().size() == sent,
                  "a dropped token is asked about again");
    return;
  }
  fuzz::require(after == before, "a status read changed the device row");
  if (!status) return;
  fuzz::require(status->status == model::CloudLinkStatus::Connected, "a paired device with its token is not connected");
  fuzz::require(status->base_url == before.base_url && status->message == model::cloud_message_connected,
                "a connected status names another service or message");
  // Some single reply with code 0 must explain the whole status; parts taken from two replies
  // would not pass.
  fuzz::require(script.any([&](const Json& r) { return code_is(r, 0) && status_from(*status, data_of(r)); }),
                "the status is not one a reply gave");
  const auto written = model::to_json(*status);
  // Pins the written form to 8 members with "baseUrl" first, as the key order is part of it.
  fuzz::require(written.is_object() && written.size() == 8 && written.begin().key() == "baseUrl",
                "the status is written in another form");
}

void check_account_shops(Desk& desk, const Script& script) {
  set_link(desk, true);
  const auto before = read_link(desk);
  desk.transport->answer(script.bodies);
  const auto shops = cloud::fetch_account_shops(*desk.cloud);
  // The first request is for the account's own list, so its code decides which source is allowed.
  const Json& first = script.reply(0);
  // After code 20004 the device's own request takes over, and what that does to the row is not
  // judged here.
  if (!code_is(first, 20004)) fuzz::require(read_link(desk) == before, "the account's shops changed the device row");
  // A good list must be taken over; without this line a program that refused each reply would
  // pass.
  if (code_is(first, 0) && data_of(first).is_array())
    fuzz::require(shops && same_elements(*shops, data_of(first)), "the account's shops are not the reply's");
  if (!shops) return;
  // Refused toolbox token: the device's own shops stand in.
  const bool own = code_is(first, 0) && same_elements(*shops, data_of(first));
  // Accepts the device's shops only behind a 20004, and looks for them under data.shops of any
  // reply, where the account's list is the data itself.
  const bool device = code_is(first, 20004) && script.any([&](const Json& r) {
    return code_is(r, 0) && same_elements(*shops, member(data_of(r), "shops"));
  });
  fuzz::require(own || device, "the account's shops came from nowhere");
}

// A text member of exactly 43 bytes.
std::optional<std::string> secret_member(const Json& data, std::string_view key) {
  auto text = text_member(data, key);
  // The length is in bytes, not characters, so 43 characters with one of two bytes are refused.
  return text && text->size() == cloud::pairing_secret_bytes ? text : std::nullopt;
}

// Begins with a row that was never paired. A pairing takes two requests, a start and an exchange,
// and must end in one of two ways: the row and the generation are untouched and the call fails, or
// the row holds just what both replies gave and the generation is one higher.
void check_pairing(Desk& desk, const Script& script) {
  set_link(desk, false);
  const auto before = read_link(desk);
  const auto started = generation(desk);
  desk.transport->answer(script.bodies);
  const auto status = cloud::pair_device(*desk.cloud);
  const auto after = read_link(desk);
  const auto sent = desk.transport->sent();

  // Only the verifier's hash goes out first, only the verifier after it.
  if (sent.size() >= 2 && sent[0].body && sent[1].body) {
    const auto start = Json::parse(*sent[0].body);
    const auto exchange = Json::parse(*sent[1].body);
    const auto verifier = exchange.value("verifier", std::string());
    // The start carries the SHA-256 of the verifier in lower-case hex and the exchange the
    // verifier itself; hashing the second must give the first.
    fuzz::require(verifier.size() == 43 && start.value("verifierHash", std::string()) ==
                                               lower_hex(platform::sha256(fuzz::bytes_of(verifier))),
                  "the verifier does not match its hash");
    // The start goes out under the user's login token. The exchange has no token header: the code
    // and the verifier are its proof.
    fuzz::require(!start.contains("verifier") && sent[0].token == desk.login->token && !sent[1].token,
                  "the pairing's secrets went out in the wrong step");
    fuzz::require(exchange.value("pairingCode", std::string()) == text_member(data_of(script.reply(0)), "pairingCode"),
                  "the exchange does not carry the pairing code as received");
  }
  // A stored pairing puts a token into a row that had none, so equal rows do mean that nothing was
  // stored.
  if (after == before) {
    fuzz::require(!status, "a pairing that stored nothing succeeds");
    fuzz::require(generation(desk) == started, "a pairing that stored nothing moved the generation");
    return;
  }
  const Json& started_reply = script.reply(0);
  // With one scripted body this is the same reply as the first, so a body holding pairingCode,
  // deviceToken and deviceId can complete a pairing alone.
  const Json& exchanged = script.reply(1);
  const auto token = secret_member(data_of(exchanged), "deviceToken");
  const auto id = text_member(data_of(exchanged), "deviceId");
  // The reverse test: once something is stored, both replies must have met each condition, among
  // them the exact secret length and a device id that parses as a UUID.
  fuzz::require(code_is(started_reply, 0) && secret_member(data_of(started_reply), "pairingCode") &&
                    code_is(exchanged, 0) && token && id && cloud::parse_uuid(*id),
                "a pairing was stored from replies that refuse it");
  // The verifier must be gone from the row, as it has served its purpose once the exchange is
  // done.
  fuzz::require(after.install_id == before.install_id && after.base_url == desk.login->base_url &&
                    after.account_id == account_id && !after.verifier && after.device_id == id && after.token,
                "the pairing is not stored as the replies gave it");
  // The row holds the token in protected form, so it is unprotected before it is compared with the
  // reply's.
  const auto stored = desktop_core::unprotect_with_dpapi(*after.token);
  fuzz::require(stored && *stored == *token, "the stored device token is not the reply's");
  fuzz::require(generation(desk) == started + 1, "a stored pairing did not move the generation once");
  // The call may still end in an error after the pairing was stored, so the status is tested only
  // if there is one.
  if (status) fuzz::require(status->status == model::CloudLinkStatus::Connected, "a new pairing is not connected");
}

// The debug form of an optional value in the device log line.
std::string some(const std::string& value) { return "Some(" + value + ")"; }
// Gives Some("2c3d4e5f"), quotes included, for a text; numbers and flags use some() and have none.
std::string quoted_some(const std::string& value) { return some("\"" + value + "\""); }
const std::string none = "None";

// The last eight hex digits of a UUID text in any of its forms.
std::string uuid_tail(std::string_view text) {
  // The braces form ends in '}', which is dropped before counting back.
  // "{8c6d1f0e-2b7a-4e59-9d3c-5a1b2c3d4e5f}" gives "2c3d4e5f". The text must have eight characters
  // left, which the fixed ids and the texts that parse_uuid accepted have.
  if (text.ends_with('}')) text.remove_suffix(1);
  std::string tail(text.substr(text.size() - 8));
  for (auto& c : tail)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return tail;
}

// Builds the line expected for a reply, to be compared as a whole; spaces and field order count.
// Whole ids do not occur in it, just their last eight digits.
std::string device_line(std::string_view operation, const Json& data) {
  // A deviceId that is no UUID is shown as None, so arbitrary reply text cannot get into the log
  // through this field.
  const auto executor = text_member(data, "deviceId");
  const auto& count = member(data, "loggedInDeviceCount");
  const auto& revision = member(data, "revision");
  // Takes non-negative integers: 2 gives Some(2), while -1, 2.5 and "2" give None. Both branches
  // are needed because a value may be stored as signed or unsigned.
  const auto counted = [](const Json& v) {
    if (v.is_number_unsigned()) return some(std::to_string(v.get<std::uint64_t>()));
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return some(std::to_string(v.get<std::int64_t>()));
    return none;
  };
  const auto flag = [](const Json& v) { return v.is_boolean() ? some(v.get<bool>() ? "true" : "false") : none; };
  return "event=execution_device_status operation=" + std::string(operation) +
         " install_suffix=" + quoted_some(uuid_tail(install_id)) +
         " local_device_suffix=" + quoted_some(uuid_tail(device_id)) +
         " executor_suffix=" + (executor && cloud::parse_uuid(*executor) ? quoted_some(uuid_tail(*executor)) : none) +
         " login_record_count=" + counted(count) + " current_device=" + flag(member(data, "currentDevice")) +
         " revision=" + counted(revision) + " handoff_blocked=" + flag(member(data, "handoffBlocked"));
}

struct RuleCase {
  model::RuleOperation operation;
  // Whether code 46106 must be turned into the fixed execution-device text for this operation; for
  // the others that text must not appear.
  bool device_check;
  std::string_view log_name;  // empty: no device line
};

const std::vector<RuleCase>& rule_cases() {
  using namespace model::rule_op;
  // Saving a report and switching one on check the execution device; switching one off does not,
  // which is why ToggleReport is listed with both values. The four execution operations are the
  // ones that write a device line.
  static const std::vector<RuleCase> cases{
      {RegisterExecutionPresence{}, false, "login"},
      {ClearExecutionPresence{}, false, "logout"},
      {ExecutionDevice{}, false, "read"},
      {SelectExecutionDevice{.revision = 7}, false, "select"},
      {List{.platform = 1}, false, {}},
      {Save{.rule = {{"action", "SYNC_DAILY_SALES"}, {"name", "每日销量"}}, .bind_selected_shops = false}, false, {}},
      {ListReports{.platform = 1}, false, {}},
      {SaveReport{.plan = {{"name", "日报"}, {"platform", 1}}, .bind_selected_shops = false}, true, {}},
      {DeleteReport{.id = "plan-1", .version = 3}, false, {}},
      {ToggleReport{.id = "plan-1", .version = 3, .enabled = true}, true, {}},
      {ToggleReport{.id = "plan-1", .version = 3, .enabled = false}, false, {}},
      {ReportLogs{.plan_id = "plan-1", .page = 1}, false, {}},
      {Toggle{.id = "rule-1", .version = 2, .enabled = true}, false, {}},
      {Delete{.id = "rule-1", .version = 2}, false, {}},
      {Logs{.rule_id = "rule-1", .page = 2}, false, {}},
  };
  return cases;
}

// Accepts each target, so that success or failure depends on the scripted replies alone.
cloud::Result<void> no_target_check(const cloud::Cloud&, std::uint64_t, std::string_view, const Json&) { return {}; }

// Runs the chosen operations one after another with the same replies, and checks the returned data
// together with the lines written to the device log.
void check_rules(Desk& desk, const Script& script, std::string_view kind) {
  set_link(desk, true);
  const Json& first = script.reply(0);
  std::vector<std::string> lines;
  // The observer refers to the local list, so it has to be removed before the function returns.
  // Lines of other events are filtered out by their beginning.
  cloud::set_log_observer([&](std::string_view, zarn::app::LogLevel, std::string_view message) {
    if (message.starts_with("event=execution_device_status")) lines.emplace_back(message);
  });
  for (const auto& c : rule_cases()) {
    // The kind names are looked up by the variant's index, so that table has to keep the order of
    // the alternatives. A kind that matches none runs nothing.
    if (!kind.empty() && model::rule_operation_kinds[c.operation.index()] != kind) continue;
    lines.clear();
    desk.transport->answer(script.bodies);
    const auto result = cloud::run_rule_operation(*desk.cloud, account_id, c.operation, no_target_check);
    if (code_is(first, 46106)) {
      // Read as: the operation failed, and its error is the fixed text exactly when the operation
      // checks the device.
      fuzz::require(!result && (result.error() == cloud::not_execution_device_text) == c.device_check,
                    "the execution-device answer where the operation does not check for it, or none where it does");
      continue;
    }
    if (code_is(first, 0) && !first.is_discarded())
      fuzz::require(result && *result == data_of(first), "a rule reply's data does not come back unchanged");
    if (!result) {
      // The line reports a reply that was accepted, so a failure must leave the log without one.
      fuzz::require(lines.empty(), "a failed operation wrote the device line");
      continue;
    }
    // A renewal on 46112 sends the operation again: its reply is the data.
    fuzz::require(script.any([&](const Json& r) { return code_is(r, 0) && *result == data_of(r); }),
                  "a rule operation answers data no reply gave");
    if (c.log_name.empty()) {
      fuzz::require(lines.empty(), "an operation without a device line wrote one");
    } else {
      // One line and no more, built from the data the operation returned.
      fuzz::require(lines.size() == 1 && lines[0] == device_line(c.log_name, *result),
                    "the device line is not the reply's in suffixes");
    }
  }
  // Ends the reference to the local list before it goes out of scope.
  cloud::set_log_observer(nullptr);
}

// The template item check, as the templates' owner and content rules say.
constexpr std::string_view listed_shop = "634418212233";
// Differs from the listed shop in its last digit, so a loose comparison of shop ids would mix the
// two up.
constexpr std::string_view other_shop = "634418212234";
// Measured on the content written out as compact JSON, in bytes; exactly this size is still
// allowed.
constexpr std::size_t content_limit = 262'144;

// A shop id may arrive as an integer or as text. An integer must print as the id; text may have
// one plus sign and leading zeros, so "+0634418212233" is the listed shop, while " 634418212233"
// with its space is not.
bool reads_as_shop(const Json& value, std::string_view shop) {
  if (value.is_number_integer())
    return value.dump() == shop;
  if (!value.is_string()) return false;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!decimal(text)) return false;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return text == shop;
}

// Shop, platform and content must all fit. The platform has to be the integer 1: "1" as text and
// 1.0 are refused. So is an empty content array.
bool template_of_shop(const Json& item, std::string_view shop) {
  const auto& platform = member(item, "platform");
  const auto& content = member(item, "data");
  return reads_as_shop(member(item, "mallId"), shop) && platform.is_number_integer() && platform.dump() == "1" &&
         content.is_array() && !content.empty() && content.dump().size() <= content_limit;
}

// Every template object of every reply's list.
std::vector<const Json*> listed_templates(const Script& script) {
  // The pointers go into the script's replies, so the script must outlive the list. The order of
  // the replies is kept, and check_templates relies on it for the first id.
  std::vector<const Json*> out;
  for (const auto& reply : script.replies) {
    const auto& list = member(data_of(reply), "list");
    if (list.is_array())
      for (const auto& item : list) out.push_back(&item);
  }
  return out;
}

std::size_t page_requests(const Desk& desk) {
  // Counts the requests to either of the two template lists together; others in the same script do
  // not count towards the limit.
  const auto sent = desk.transport->sent();
  return static_cast<std::size_t>(std::ranges::count_if(sent, [](const Sent& s) {
    return s.url.find("/sign/getPage") != std::string::npos || s.url.find("/compliance/templates") != std::string::npos;
  }));
}

// A fixed shop lookup for the template functions: both shops belong to the account on platform 1,
// so a shared template from the second one is allowed.
cloud::Result<std::vector<json::Value>> both_shops(const cloud::Cloud&) {
  return std::vector<json::Value>{{{"platform", 1}, {"mallId", std::string(listed_shop)}, {"name", "一号店"}},
                                  {{"platform", 1}, {"mallId", std::string(other_shop)}, {"name", "二号店"}}};
}

// Decides which entries of a template from another shop are kept. Kinds 25, 60 and 84 stay behind,
// as does an entry whose task_type is no integer or lies beyond the signed 64-bit range.
bool crosses_shops(const Json& entry) {
  const auto& type = member(entry, "task_type");
  if (!type.is_number_integer() || (type.is_number_unsigned() && type.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
    return false;
  const auto kind = type.get<std::int64_t>();
  return kind != 25 && kind != 60 && kind != 84;
}

// Reads the template list, then attaches a template to a task twice: by reference within the shop,
// and shared from the other shop. What comes back is compared with what the replies contain.
void check_templates(Desk& desk, const Script& script) {
  set_link(desk, true);
  const auto templates = listed_templates(script);
  desk.transport->answer(script.bodies);
  const auto listed = dispatch::list_compliance_templates(*desk.cloud, account_id, listed_shop, both_shops);
  // A script can claim further pages without end, since its last body repeats; this bound shows
  // that the reader stops.
  fuzz::require(page_requests(desk) <= dispatch::template_page_limit + 1, "a template read asked for too many pages");
  if (listed)
    for (const auto& item : *listed) {
      // An id of nothing but ASCII spaces counts as blank, and so does an empty one, because
      // all_of holds for no characters.
      fuzz::require(item.template_id.size() <= dispatch::template_id_limit &&
                        !std::ranges::all_of(item.template_id, ascii_space),
                    "a listed template has a blank or long id");
      fuzz::require(std::ranges::any_of(templates,
                                        [&](const Json* t) {
                                          const auto& name = member(*t, "templateName");
                                          const auto& remark = member(*t, "remark");
                                          // Ids need not be unique in the replies, so one template
                                          // that agrees in id, shop, name and remark is enough. A
                                          // name that is no text must become the fixed title, a
                                          // remark that is no text an empty one.
                                          return text_member(*t, "templateId") == item.template_id &&
                                                 template_of_shop(*t, listed_shop) &&
                                                 item.name == (name.is_string() ? name.get<std::string>() : "未命名模板") &&
                                                 item.remark == (remark.is_string() ? remark.get<std::string>() : "");
                                        }),
                    "a listed template is not one of the shop's in the reply");
    }

  // The task refers to the first template id of the replies.
  std::string reference = "tpl-1";
  for (const auto* t : templates)
    if (const auto id = text_member(*t, "templateId")) {
      // An id with an ASCII space or a non-ASCII byte at either end is not used. The byte may
      // belong to white space such as U+3000, and if the reference were trimmed it would no longer
      // equal the id. "tpl-1" is used in that case.
      const auto edge = [](char c) { return ascii_space(c) || static_cast<unsigned char>(c) >= 0x80; };
      if (!id->empty() && !edge(id->front()) && !edge(id->back())) reference = *id;
      // Stops at the first template with a text id, usable or not.
      break;
    }
  const std::array<std::pair<Json, std::string_view>, 2> scopes{{
      {Json{{"templateRef", reference}}, listed_shop},
      {Json{{"complianceTemplates", {{"mode", "shared"}, {"sourceMallId", other_shop}, {"reference", reference}}}},
       other_shop},
  }};
  for (const auto& [scope, template_shop] : scopes) {
    // The task has no template yet, which is what allows the comparison below to remove the new
    // member and expect the original back.
    const Json task{{"taskId", "4b7e1c2d-3a5f-4e6b-8c9d-0e1f2a3b4c5d"}, {"shopId", std::string(listed_shop)},
                    {"action", "UPLOAD_COMPLIANCE"}, {"scope", scope}};
    // The call changes its argument, so it works on a copy and the original is kept for comparing.
    Json attached = task;
    desk.transport->answer(script.bodies);
    const auto done = dispatch::attach_compliance_template(*desk.cloud, account_id, attached, both_shops);
    fuzz::require(page_requests(desk) <= dispatch::template_page_limit + 1, "a template read asked for too many pages");
    if (!done) {
      fuzz::require(attached == task, "a refused attach changed the task");
      continue;
    }
    // Whatever is left after taking the template out must be the task as it was, so no other
    // member may be added, dropped or altered.
    auto without = attached;
    without.erase("complianceTemplate");
    fuzz::require(without == task, "an attach changed more of the task than its template");
    const auto& content = attached["complianceTemplate"];
    fuzz::require(content.is_array() && !content.empty(), "an attached template is empty");
    // Within one shop the content is taken over in full; from another shop it goes through
    // crosses_shops.
    const bool same_shop = template_shop == listed_shop;
    fuzz::require(std::ranges::any_of(templates,
                                      [&](const Json* t) {
                                        if (text_member(*t, "templateId") != reference ||
                                            !template_of_shop(*t, template_shop))
                                          return false;
                                        // The expected content keeps the order of the reply's
                                        // entries. For kinds 1, 25, 7 a shared template must hold
                                        // 1 and 7, and the same template in its own shop all
                                        // three.
                                        Json expected = Json::array();
                                        for (const auto& entry : member(*t, "data"))
                                          if (same_shop || crosses_shops(entry)) expected.push_back(entry);
                                        return content == expected;
                                      }),
                  "the attached template is not the shop's content as the reply gave it");
  }
}

// The page's form of a scan response: the seven keys in order, each the
// reply's value or null.
void check_scan_form(const model::ScanResponse& response, const Json& data, bool validity_from_reply) {
  // Parsed into the ordered JSON type, so the loop sees the keys in the order in which they were
  // written.
  const auto written = Json::parse(model::serialize_scan_response(response));
  static constexpr std::array<std::string_view, 7> keys{"bound",   "following",    "imageData", "expiresInSeconds",
                                                       "watchId", "switchStatus", "profile"};
  fuzz::require(written.is_object() && written.size() == keys.size(), "a scan response is written in another form");
  std::size_t at = 0;
  for (const auto& [key, value] : written.items()) {
    // The position moves on before the exceptions below are taken, which keeps the order test
    // right for the keys after them.
    fuzz::require(key == keys[at++], "a scan response's keys are out of order");
    // For a new QR code the program may shorten the validity, so the caller checks that number by
    // itself.
    if (key == "expiresInSeconds" && !validity_from_reply) continue;
    if (key == "profile" && value.is_object()) {
      // Only the two fields the page gets are compared; whatever else the reply's profile holds is
      // left out on purpose. A missing field equals null on both sides.
      for (const auto* name : {"nickname", "avatarUrl"})
        fuzz::require(member(value, name) == member(member(data, "profile"), name), "a WeChat profile is not the reply's");
      continue;
    }
    // member gives null for a key the reply lacks, which is what the page's form must then say.
    fuzz::require(value == member(data, key), "a scan response is not the reply's");
  }
  const auto again = model::read_scan_response(json::Value(written));
  fuzz::require(again && *again == response, "a written scan response reads back differently");
}

// A QR code the page may show: a canonical base64 PNG data URL of 8 to
// 262,144 bytes.
bool shows_png(const std::string& image) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!image.starts_with(prefix)) return false;
  const auto encoded = std::string_view(image).substr(prefix.size());
  const auto bytes = platform::base64_decode_canonical(encoded);
  static constexpr std::array<std::uint8_t, 8> signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return bytes && platform::base64_encode(*bytes) == encoded && bytes->size() >= 8 && bytes->size() <= 262'144 &&
         std::equal(signature.begin(), signature.end(), bytes->begin());
}

// The refusal of a reply whose code is not 0, where the Part names it.
void check_refusal(const Json& reply, const std::string& error, std::optional<std::string_view> main_account,
                   std::optional<std::string_view> expired) {
  // A fixed answer for a code goes before the service's message. A caller that passes no text for
  // a code, as the simulation does for both, expects the service's own message for it.
  if (main_account && code_is(reply, 403)) {
    fuzz::require(error == *main_account, "code 403 is not the main-account answer");
  } else if (expired && code_is(reply, 20004)) {
    // Reached for 20004 alone; other codes go on to the message test, and a reply without a
    // message is not tested further.
    fuzz::require(error == *expired, "code 20004 is not the expired-login answer");
  } else if (const auto msg = message_of(reply); msg && !code_is(reply, 0) && reply.is_object()) {
    fuzz::require(error == *msg, "a refusal does not show the service's own message");
  }
}

void check_wechat(Desk& desk, const Script& script) {
  namespace op = cloud::wechat_op;
  static const std::array<cloud::WechatOperation, 7> operations{
      op::Status{.watch_id = std::nullopt, .check_following = false},
      op::Status{.watch_id = std::nullopt, .check_following = true},
      op::Status{.watch_id = "watch-7f3a", .check_following = false},
      op::Create{.replace = false, .profile = false},
      op::Create{.replace = true, .profile = false},
      op::Create{.replace = false, .profile = true},
      op::Cancel{.watch_id = "watch-7f3a"}};
  // The replies are scripted again for each operation, so this first one is what each of them
  // starts with.
  const Json& reply = script.reply(0);
  const Json& data = data_of(reply);
  for (const auto& operation : operations) {
    desk.transport->answer(script.bodies);
    const auto result = cloud::wechat_binding_request(*desk.cloud, operation);
    if (!result) {
      if (!reply.is_discarded() && !code_is(reply, 0))
        check_refusal(reply, result.error(), cloud::wechat_main_account_text, cloud::wechat_login_expired_text);
      continue;
    }
    fuzz::require(code_is(reply, 0), "a WeChat reply with another code than 0 succeeds");
    if (std::holds_alternative<op::Cancel>(operation)) {
      // A cancel has nothing to report, so its result must be the default record whatever data the
      // reply holds.
      fuzz::require(*result == model::ScanResponse{}, "a cancel answers a scan response");
      continue;
    }
    const auto* create = std::get_if<op::Create>(&operation);
    // A create that does not answer "bound" must carry a QR code to scan; a status answer or a
    // bound account need not.
    const bool fresh_code = create && !result->bound;
    check_scan_form(*result, data, !fresh_code);
    // A plain create may find the account already bound. A replace or a profile refresh asks for a
    // new scan, so "bound" is no answer to it.
    if (create && result->bound) fuzz::require(!create->replace && !create->profile, "a replace or refresh got no QR code");
    if (fresh_code) {
      fuzz::require(result->image_data && shows_png(*result->image_data), "a QR code that is no PNG data URL");
      // The validity must be at least 1 second and at most both the cap and the reply's number:
      // with a cap of 300 a reply of 500 allows up to 300, and a reply of 120 up to 120.
      const auto& given = member(data, "expiresInSeconds");
      fuzz::require(result->expires_in_seconds && *result->expires_in_seconds >= 1 &&
                        *result->expires_in_seconds <= cloud::wechat_qr_validity_cap_seconds &&
                        given.is_number_unsigned() && *result->expires_in_seconds <= given.get<std::uint64_t>(),
                    "a QR code's validity is over the cap, the reply's or used up");
    }
  }

  // The report simulation, against the signed-in environment as its test one.
  constexpr std::string_view run = "3f2b8c1e-6a4d-4e7b-9c1d-2e3f4a5b6c7d";
  // Two creates, without and with a chosen outcome, and one status request, all under the same id.
  const std::array<model::SimulationOperation, 3> simulations{
      model::SimulationCreate{.id = std::string(run), .outcome = std::nullopt},
      model::SimulationCreate{.id = std::string(run), .outcome = model::TaskOutcome::Failure},
      model::SimulationStatusRequest{.id = std::string(run)}};
  for (const auto& simulation : simulations) {
    desk.transport->answer(script.bodies);
    // The base URL of the scripted login is passed as the environment, so the held login fits the
    // address the request goes to.
    const auto status = cloud::run_report_simulation_at(*desk.cloud, desk.login->base_url, account_id, simulation);
    if (!status) {
      if (!reply.is_discarded() && !code_is(reply, 0)) check_refusal(reply, status.error(), {}, {});
      continue;
    }
    fuzz::require(code_is(reply, 0) && status->push_at > 0, "a simulation refused by its reply succeeds");
    // Parsed before it is compared, so the comparison is made on the parsed id. For a status
    // request it must be the id that was asked about; a create may be given another report id.
    const auto report = cloud::parse_uuid(status->report_id);
    fuzz::require(report.has_value(), "a simulated report id is no UUID");
    if (std::holds_alternative<model::SimulationStatusRequest>(simulation))
      fuzz::require(*report == run, "a status answer is for another report");
    const auto written = Json::parse(model::serialize_simulation_status(*status));
    static constexpr std::array<std::string_view, 7> keys{"reportId",  "pushAt",        "deliveryState", "deliveryNote",
                                                         "messageId", "receiptStatus", "receiptAt"};
    fuzz::require(written.size() == keys.size(), "a simulation status is written in another form");
    std::size_t at = 0;
    for (const auto& [key, value] : written.items()) {
      // Order and value are tested in one go; a key the reply lacks must have been written as
      // null.
      fuzz::require(key == keys[at++] && value == member(data, key), "a simulation status is not the reply's");
    }
  }
}

void check_notices(const Script& script) {
  const Json& reply = script.reply(0);
  // The reader takes a parsed reply and no request is made, so a body that is no JSON has nothing
  // to test.
  if (reply.is_discarded()) return;
  const auto notices = cloud::read_notice_list(reply);
  const auto& data = data_of(reply);
  // The kind of "data" alone decides: an array is read even if it is empty, anything else is
  // refused, and the elements themselves are not judged.
  fuzz::require(notices.has_value() == data.is_array(), "a notice list is read from no array, or refused as one");
  if (!notices) return;
  // The first notices_per_list elements in their order, or all of them if there are fewer.
  Json first = Json::array();
  for (std::size_t i = 0; i < data.size() && i < cloud::notices_per_list; ++i) first.push_back(data[i]);
  fuzz::require(*notices == first, "the notices are not the first of the reply's");
}

// Leaves the unreserved characters of URLs as they are and writes other bytes as % and two
// upper-case digits. Text is encoded byte by byte, so the three bytes of one Chinese character,
// such as E5 85 A8, become "%E5%85%A8".
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // char may be signed; without the conversion a byte from 0x80 up would be negative and index
    // outside the digits.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(ch);
    else
      out += "%" + upper_hex(c);
  }
  return out;
}

void check_plugin_version(Desk& desk, const Script& script) {
  desk.transport->answer(script.bodies);
  const auto version = cloud::fetch_latest_plugin_version(*desk.cloud);
  const Json& reply = script.reply(0);
  if (code_is(reply, 20004)) fuzz::require(!version && version.error() == cloud::plugin_login_expired_text,
                                           "code 20004 is not the expired-login answer");
  const auto temu = text_member(data_of(reply), "temu");
  // Both directions are tested: a good reply must be accepted with its text unchanged, and below
  // an accepted version must come from a good reply.
  if (code_is(reply, 0) && temu) fuzz::require(version && *version == *temu, "the plug-in version is not the reply's");
  if (!version) return;
  fuzz::require(code_is(reply, 0) && temu == *version, "a plug-in version came from a refusing reply");

  const auto address = cloud::guide_download_url(model::DownloadKind::Plugin, *version);
  // The address builder may refuse a version text; the tests below hold for those it accepts.
  if (!address) return;
  // The version lands in the file name, and only there.
  const auto url = cloud::parse_url(*address);
  const auto origin = cloud::parse_url(shopdesk::build::download_origin);
  // A version with '@', '?', '#' or slashes could shift what a URL parser takes for the host or
  // the path. So the parsed address must have the fixed origin and no user, password, query or
  // fragment.
  fuzz::require(url && origin && url->scheme == "https" && url->origin() == origin->origin() && url->user.empty() &&
                    url->password.empty() && !url->query && !url->fragment,
                "the plug-in version moved the download off its host");
  // The fixed file name is percent-encoded while the version follows as it stands, so an accepted
  // version must be one that needs no encoding.
  fuzz::require(*address == std::string(shopdesk::build::download_origin) + "/qtrp-plugin/" +
                                percent_encoded("Temu全托-Valtmoren跨境工具箱-无需解压") + *version + ".zip",
                "the download address is not the version's package");
}

void check_account_actions(Desk& desk, const Script& script) {
  // One input with the fields of the various actions together, so the same value can be passed to
  // each action.
  const json::Value input{{"phone", std::string(phone)}, {"smsCode", "123456"},  {"password", "pw-1"},
                          {"confirmPas", "pw-1"},        {"inviteCode", "AB12"}, {"token", "captcha-token"},
                          {"pointJson", "{\"x\":12}"},   {"code", "AB12"}};
  const Json& reply = script.reply(0);
  for (std::size_t i = 0; i < model::account_action_names.size(); ++i) {
    desk.transport->answer(script.bodies);
    // The enum value is made from the position in the name list, so both have to keep the same
    // order.
    const auto action = static_cast<model::AccountAction>(i);
    const auto result = cloud::run_account_action(*desk.cloud, "production", action, input);
    const bool success = code_is(reply, 0) || code_is(reply, 200);
    if (success) fuzz::require(result.has_value(), "an account action with a success code fails");
    if (!result) {
      if (reply.is_object() && !success) {
        // Unlike message_of, an empty msg counts here: it is shown as the empty text, and the
        // fixed text appears only when msg is missing or no text.
        const auto& msg = member(reply, "msg");
        fuzz::require(result.error() == (msg.is_string() ? msg.get<std::string>() : std::string(cloud::account_request_failed_text)),
                      "a refused account action does not show the service's message");
      }
      continue;
    }
    // The answer wraps the reply's data in an object; a reply without data gives {"data": null}.
    fuzz::require(success && *result == Json{{"data", data_of(reply)}}, "an account action answers other data");
  }
}

// Runs both login checks on the same replies. The toolbox check judges the user id in the reply,
// the device check the code alone.
void check_login_checks(Desk& desk, const Script& script) {
  set_link(desk, true);
  const Json& reply = script.reply(0);
  desk.transport->answer(script.bodies);
  const auto toolbox = cloud::verify_toolbox_token(*desk.cloud, *desk.login);
  // Whatever the reply is, this check must end in one of its statuses and not in an error.
  fuzz::require(toolbox.has_value(), "the toolbox check fails outright");
  const bool success = code_is(reply, 0) || code_is(reply, 200);
  const auto user = cloud::reply_user_id(reply);
  using Status = cloud::LoginCheckStatus;
  if (*toolbox == Status::Valid) fuzz::require(success && user == account_id, "a login of another user is valid");
  // A success reply without a usable user id is also unequal to the account, so a mismatch is an
  // allowed answer for it.
  if (*toolbox == Status::AccountMismatch) fuzz::require(success && user != account_id, "the login's own user mismatches");
  if (*toolbox == Status::TokenRejected) fuzz::require(code_is(reply, 20004), "a token is rejected without 20004");
  // Together with the Valid test above this makes it exact: valid if and only if the reply
  // succeeds for this very user.
  if (success && user == account_id) fuzz::require(*toolbox == Status::Valid, "a login of its own user is not valid");

  // Scripted anew, since the first check has used up turns and the device check must start with
  // the first body again.
  desk.transport->answer(script.bodies);
  const auto device = cloud::verify_device_login(*desk.cloud, *desk.login);
  if (device == Status::Valid) fuzz::require(code_is(reply, 0), "a device check is valid without code 0");
  if (device == Status::DeviceRejected)
    fuzz::require(code_is(reply, 46102) || code_is(reply, 46112), "a device is rejected without its codes");
  if (code_is(reply, 0)) fuzz::require(device == Status::Valid, "a device check with code 0 is not valid");
}

// Follows one claimed task from the reply's data to the payloads made of it. No request is sent;
// each reader that refuses ends the check early, and what passes must agree with the task and the
// route.
void check_claim(const Script& script) {
  const Json& reply = script.reply(0);
  if (!code_is(reply, 0)) return;
  const auto task = model::read_claimed_task(json::Value(data_of(reply)));
  if (!task) return;
  // The route a claim has to fit: same profile, shop and subject, and an action among these two
  // capabilities. A claim for any other action has to be refused.
  const dispatch::LivePluginRoute route{.connection_id = "conn-5b1e",
                                        .account_id = std::string(account_id),
                                        .subject_id = "subject-88",
                                        .mall_id = std::string(listed_shop),
                                        .capabilities = {"SYNC_DAILY_SALES", "UPLOAD_COMPLIANCE"},
                                        .profile_id = "profile-1",
                                        .busy = false,
                                        .desktop_authorization = true};
  const auto claimed = dispatch::read_claimed_task(route, "profile-1", account_id, *task);
  if (!claimed) return;
  fuzz::require(task->profile_id == "profile-1" && task->platform == 1 && task->mall_id == route.mall_id &&
                    task->subject_id == route.subject_id &&
                    std::ranges::find(route.capabilities, task->action) != route.capabilities.end(),
                "a claim for another route is taken");
  // The lease must end after the pinned time: 1,800,000,000 has already run out, 1,800,000,001 is
  // accepted.
  fuzz::require(task->lease_until > static_cast<std::int64_t>(pinned_clock), "a claim whose lease has ended is taken");
  fuzz::require(claimed->connection_id == route.connection_id && claimed->task_id == task->id &&
                    claimed->attempt_id == task->attempt_id && claimed->deadline == task->deadline,
                "the claim is queued under other ids");
  // Parsed without exceptions; a payload that is no JSON becomes a discarded value and fails the
  // comparison below.
  const auto payload = Json::parse(claimed->payload, nullptr, false);
  const Json expected{{"taskId", task->id},
                      {"attemptId", task->attempt_id},
                      {"profileId", task->profile_id},
                      {"accountId", std::string(account_id)},
                      {"platform", 1},
                      {"shopId", task->mall_id},
                      {"subjectId", task->subject_id},
                      {"action", task->action},
                      {"deadline", task->deadline},
                      {"leaseUntil", task->lease_until},
                      {"scope", Json::parse(task->scope_json, nullptr, false)},
                      {"authorization", "desktop"}};
  // The expected object is built in full, so an extra member in the payload fails as surely as a
  // missing one.
  fuzz::require(json::Value(payload) == json::Value(expected), "the claim payload is not the claim's");

  const auto overview = dispatch::sync_overview_query(payload);
  fuzz::require(member(overview, "action") == "SYNC_OVERVIEW" && member(overview, "requestId") == member(payload, "taskId"),
                "the overview query is not the claim's");
  // The claim may lack a template, and the compliance query is tested with one, so a small one is
  // put into a copy; the payload itself stays as it was.
  auto compliance = payload;
  compliance["complianceTemplate"] = Json::array({{{"task_type", 1}, {"value", "CE"}}});
  // The builder may refuse the task, for example over its ids; then there is no query to compare.
  const auto query = dispatch::build_extension_payload(compliance);
  if (!query) return;
  const auto& data = member(*query, "data");
  const auto& conditions = member(data, "conditions");
  fuzz::require(cloud::parse_uuid(task->id) && !task->subject_id.empty() && !task->mall_id.empty() &&
                    member(*query, "requestId") == task->id && member(data, "subjectId") == task->subject_id &&
                    member(data, "mallId") == task->mall_id &&
                    member(data, "complianceTemplate") == compliance["complianceTemplate"],
                "the compliance query is not the claim's");
  // True for an empty object of conditions. Missing conditions, or conditions of another type,
  // must give false: they do not say that no filter is wanted.
  fuzz::require(member(data, "allowUnfiltered") == (conditions.is_object() && conditions.empty()),
                "allowUnfiltered does not say whether the conditions are empty");
  fuzz::require(member(data, "conditionSnapshot").is_string(), "the condition snapshot is no text");
}

// The JSON string literal that starts at `at`, and where it ends.
std::optional<std::pair<std::string, std::size_t>> string_literal(std::string_view text, std::size_t at) {
  // Finds the closing quote by skipping the character after each backslash, so an escaped quote
  // does not end the literal. Then the piece is parsed, which undoes its escapes. For "a\"b"; the
  // value is a"b and the returned position is that of the semicolon. A literal that never closes
  // gives nothing.
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      const auto literal = Json::parse(text.substr(at, i + 1 - at), nullptr, false);
      if (!literal.is_string()) return std::nullopt;
      return std::pair{literal.get<std::string>(), i + 1};
    }
  }
  return std::nullopt;
}

void check_portal(Desk& desk, const Script& script) {
  desk.transport->answer(script.bodies);
  const auto session = cloud::portal_session_url(*desk.cloud, account_id);
  const Json& reply = script.reply(0);
  // A refusal is fine for any reply; the tests concern the sessions that were granted.
  if (!session) return;
  fuzz::require((code_is(reply, 0) || code_is(reply, 200)) && cloud::reply_user_id(reply) == account_id,
                "a toolbox session for a refusing reply or another user");
  // The user's data goes in as one text literal; the script around it is
  // the same as for a user without any.
  constexpr std::string_view call = "localStorage.setItem('userStore', ";
  // The same script made with a null user serves as the pattern. Where the two differ must lie
  // inside the one literal, whatever characters the user's data contains.
  const auto blank = cloud::portal_session_script(session->site_base, desk.login->token, Json());
  const auto at = session->script.find(call);
  const auto blank_at = blank.find(call);
  // Same position and same text before it, so nothing from the reply has been put in front of the
  // call.
  fuzz::require(at != std::string::npos && at == blank_at && session->script.substr(0, at) == blank.substr(0, at),
                "the session script begins differently");
  const auto literal = string_literal(session->script, at + call.size());
  const auto blank_literal = string_literal(blank, blank_at + call.size());
  fuzz::require(literal && blank_literal, "the user's store is no text literal");
  // The rest after the literal must be equal too. A quote or line break that got out of the
  // literal unescaped would shift or change this part.
  fuzz::require(session->script.substr(literal->second) == blank.substr(blank_literal->second),
                "the user's data reaches past its text literal");
  // The literal's value is itself JSON text, so it is parsed a second time to reach the store
  // object.
  const auto store = Json::parse(literal->first, nullptr, false);
  const auto& data = data_of(reply);
  // The token comes from the held login, not from the reply. The phone stands beside userInfo as a
  // copy of the same member, null when the reply has none.
  fuzz::require(store.is_object() && member(store, "token") == desk.login->token &&
                    json::Value(member(store, "userInfo")) == json::Value(data) &&
                    member(store, "phone") == member(data, "phone"),
                "the user's store is not the reply's user");
}

// The name is what follows '#' on the first line; the argument is the text after a space there,
// which the rule operations alone use.
struct Operation {
  std::string_view name;
  std::function<void(Desks&, const Script&, std::string_view argument)> check;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> table{
      {"status", [](Desks& d, const Script& s, std::string_view) { check_status(d.signed_in, s); }},
      {"account-shops", [](Desks& d, const Script& s, std::string_view) { check_account_shops(d.signed_in, s); }},
      {"pairing", [](Desks& d, const Script& s, std::string_view) { check_pairing(d.signed_in, s); }},
      {"rules", [](Desks& d, const Script& s, std::string_view kind) { check_rules(d.signed_in, s, kind); }},
      {"templates", [](Desks& d, const Script& s, std::string_view) { check_templates(d.signed_in, s); }},
      {"wechat", [](Desks& d, const Script& s, std::string_view) { check_wechat(d.signed_in, s); }},
      {"notices", [](Desks&, const Script& s, std::string_view) { check_notices(s); }},
      {"plugin-version", [](Desks& d, const Script& s, std::string_view) { check_plugin_version(d.signed_in, s); }},
      {"account-actions", [](Desks& d, const Script& s, std::string_view) { check_account_actions(d.signed_in, s); }},
      {"login-checks", [](Desks& d, const Script& s, std::string_view) { check_login_checks(d.signed_in, s); }},
      {"claim", [](Desks&, const Script& s, std::string_view) { check_claim(s); }},
      {"portal", [](Desks& d, const Script& s, std::string_view) { check_portal(d.signed_in, s); }},
  };
  return table;
}

}  // namespace

// The desks' databases and the first sign-in are made before the first
// input: libFuzzer's time limit per input would count them, and on a busy
// machine they alone can outlast it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  desks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& all = desks();
  // The desks live on from one input to the next, so the login is put back before anything runs.
  // The device row is not restored here; the checks that need it call set_link first.
  restore_login(all.signed_in);
  const std::string_view input = fuzz::text_of(data, size);
  // No JSON text starts with '#', so this choice takes no valid reply body away from the check
  // below.
  if (input.starts_with('#')) {
    const auto eol = input.find('\n');
    // For "#status\n{}" the line ends at 7 and 6 characters after the '#' are taken: "status".
    // Without a line break the whole rest is the name and the replies are one empty body.
    auto name = input.substr(1, eol == std::string_view::npos ? std::string_view::npos : eol - 1);
    const auto rest = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    const auto space = name.find(' ');
    // "#rules " followed by a kind gives that kind; without a space the argument is empty, which
    // check_rules takes as all kinds.
    const auto argument = space == std::string_view::npos ? std::string_view() : name.substr(space + 1);
    name = name.substr(0, space);
    // A name that is not in the table matches nothing, and the input ends without a check.
    for (const auto& operation : operations())
      if (operation.name == name) operation.check(all, script_of(rest), argument);
    return 0;
  }
  check_one_body(all, std::string(input));
  return 0;
}
