// The cloud's replies as the desktop program reads them. The input is one
// reply body; a stand-in for the HTTP client answers every request with it
// (after the scripted sign-in where one is needed). Checks:
//   - the envelope: a success code is 0 or 200, the data comes out for 0
//     only, a user id is a positive decimal without a sign;
//   - the sign-in (login, then getUserInfo): a refused one leaves no saved
//     login on disk; an accepted one is signed in as the reply's user and
//     its saved login reads back the same;
//   - the release notes: what the page reader accepts the service check
//     calls available, and the page written out reads back the same;
//   - the daily report: every figure it takes follows the value rules
//     (counts below 2^53, amounts of at most 18 digits and 2 decimals);
//   - the saved login record and the WeChat scan reply read back the same
//     once written.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "cloud/login.hpp"
#include "cloud/release_notes.hpp"
#include "cloud/server_requests.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "dispatch/daily_report.hpp"
#include "model/account_records.hpp"
#include "model/wechat.hpp"
#include "platform/file.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cloud = zarn::cloud;
namespace json = desktop_core::json;
using cloud::Json;

constexpr std::uint64_t pinned_clock = 1'800'000'000;
constexpr std::string_view phone = "13800005678";
constexpr std::string_view account_id = "42";
constexpr std::string_view token_reply = R"({"code":0,"data":{"token":"tok-7c1d9e0a55b24f0e"}})";
constexpr std::string_view user_reply = R"({"code":0,"data":{"userId":42}})";
constexpr std::uint64_t count_limit = 9'007'199'254'740'992;  // 2^53
constexpr std::size_t max_amount_digits = 18;

// Answers the scripted bodies first, then the input's body, always with 200.
class ScriptedTransport final : public cloud::HttpTransport {
 public:
  void answer(std::deque<std::string> scripted, std::string body) {
    std::lock_guard lock(mutex_);
    scripted_ = std::move(scripted);
    body_ = std::move(body);
  }
  zarn::shell::Result<cloud::HttpResponse, cloud::TransportError> send(const cloud::HttpRequest&) override {
    std::lock_guard lock(mutex_);
    cloud::HttpResponse response;
    response.status = 200;
    if (!scripted_.empty()) {
      response.body = std::move(scripted_.front());
      scripted_.pop_front();
    } else {
      response.body = body_;
    }
    return response;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> scripted_;
  std::string body_;
};

struct Desk {
  fs::path store;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::unique_ptr<cloud::Cloud> cloud;
};

Desk make_desk(std::string_view name) {
  Desk desk;
  const fs::path folder = fuzz::private_folder() / std::string(name);
  fs::create_directories(folder);
  desk.store = folder / "state.sqlite3";
  fuzz::require(desktop_core::open_state_database(desk.store).has_value(), "the state database does not open");
  desk.cloud = std::make_unique<cloud::Cloud>(cloud::new_cloud(desk.store));
  auto transport = desk.transport;
  desk.cloud->http = std::make_shared<cloud::HttpCell>(
      [transport]() -> cloud::Result<std::shared_ptr<cloud::HttpTransport>> { return transport; });
  return desk;
}

// One desk signed in for the operations that need a login, one that a
// sign-in is tried on with every input.
struct Desks {
  Desk signed_in;
  Desk signing_in;
};

Desks& desks() {
  static Desks made = [] {
    ::setenv("XDG_CONFIG_HOME", (fuzz::private_folder() / "config").c_str(), 1);
    cloud::set_test_clock(pinned_clock);
    return Desks{make_desk("signed-in"), make_desk("signing-in")};
  }();
  return made;
}

void ensure_signed_in(Desk& desk) {
  const auto held = cloud::current_login(*desk.cloud);
  if (held && *held) return;
  desk.transport->answer({std::string(token_reply), std::string(user_reply)}, "");
  fuzz::require(cloud::login_with_phone(*desk.cloud, "production", phone, "pw", "").has_value(),
                "the scripted sign-in fails");
}

bool decimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

void check_envelope(const Json& reply) {
  const auto code = cloud::integer_code(reply);
  if (cloud::is_success_code(reply)) fuzz::require(code == 0 || code == 200, "a success code that is neither 0 nor 200");
  fuzz::require(cloud::read_envelope_data(reply).has_value() == (code == 0), "data comes out for a code other than 0");
  if (const auto user = cloud::reply_user_id(reply)) {
    fuzz::require(decimal(*user) && user->front() != '0', "a user id that is not a positive decimal");
  }
}

void check_sign_in(Desk& desk, const std::string& body) {
  const fs::path saved = cloud::saved_login_path(desk.store);
  for (const bool body_is_login : {true, false}) {
    if (body_is_login)
      desk.transport->answer({}, body);  // the login reply, then getUserInfo
    else
      desk.transport->answer({std::string(token_reply)}, body);  // getUserInfo only
    const auto summary = cloud::login_with_phone(*desk.cloud, "production", phone, "pw", "");
    std::error_code error;
    if (!summary) {
      fuzz::require(!fs::exists(saved, error), "a refused sign-in left a saved login");
      continue;
    }
    const auto parsed = Json::parse(body, nullptr, false);
    fuzz::require(summary->account_id == cloud::reply_user_id(parsed), "signed in as another user than the reply's");
    const auto bytes = platform::read_file(saved);
    fuzz::require(bytes.has_value(), "an accepted sign-in saved no login");
    auto plain = desktop_core::unprotect_with_dpapi(*bytes);
    fuzz::require(plain.has_value(), "the saved login does not unprotect");
    const auto record = model::read_saved_login(*plain);
    fuzz::require(record && record->account_id == summary->account_id && record->environment == "production",
                  "the saved login does not read back");
    fuzz::require(cloud::delete_saved_login(*desk.cloud).has_value(), "the saved login cannot be deleted");
  }
}

void check_release_notes(Desk& desk, const std::string& body) {
  desk.transport->answer({}, body);
  const auto page = cloud::read_release_page(*desk.cloud, 1);
  const auto service = cloud::check_service(*desk.cloud);
  fuzz::require(service.has_value(), "the service check fails outright");
  fuzz::require(page.has_value() == (service->status == model::ServiceCheckStatus::Available),
                "the page reader and the service check disagree");
  if (!page) return;
  const auto written = json::write(model::to_json(*page));
  const auto value = json::parse(written, {.refuse_duplicate_keys = true});
  fuzz::require(value.has_value(), "a written release page is no JSON");
  const auto again = model::read_release_page(*value);
  fuzz::require(again.has_value() && *again == *page, "a written release page reads back differently");
}

bool amount(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const auto dot = text.find('.');
  const auto whole = text.substr(0, dot);
  if (!decimal(whole) || whole.size() > max_amount_digits) return false;
  return dot == std::string_view::npos || (decimal(text.substr(dot + 1)) && text.size() - dot - 1 <= 2);
}

void check_daily_report(Desk& desk, const std::string& body) {
  static constexpr std::array<std::string_view, 20> metrics{
      "todaySales",         "last7DaysSales",     "last30DaysSales",  "yesterdaySales",    "todayRevenue",
      "todayTotalCost",     "todayAdsCost",       "todayProfit",      "last7DaysRevenue",  "last7DaysTotalCost",
      "last7DaysAdsCost",   "last7DaysProfit",    "last30DaysRevenue", "last30DaysTotalCost", "last30DaysAdsCost",
      "last30DaysProfit",   "yesterdayRevenue",   "yesterdayTotalCost", "yesterdayAdsCost",  "yesterdayProfit"};
  for (const auto metric : metrics) {
    desk.transport->answer({}, body);
    const Json context{{"mallId", "634418212233"},
                       {"scope", {{"businessDate", "2026-12-15"}, {"metrics", {std::string(metric)}}}}};
    const auto report = zarn::dispatch::build_daily_report(*desk.cloud, account_id, context);
    if (!report) continue;
    fuzz::require(report->value("businessDate", "") == "2026-12-15", "the report is of another day");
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
  const auto record = read(value);
  if (!record) return;
  const auto written = json::parse(json::write(model::to_json(*record)), {.refuse_duplicate_keys = true});
  fuzz::require(written.has_value(), "a written record is no JSON");
  const auto again = read(*written);
  fuzz::require(again.has_value() && *again == *record, "a written record reads back differently");
}

void check_records(std::string_view text) {
  if (const auto saved = model::read_saved_login(text)) {
    const auto again = model::read_saved_login(model::write_saved_login(*saved));
    fuzz::require(again.has_value() && *again == *saved, "a written saved login reads back differently");
  }
  const auto value = json::parse(text, {.refuse_duplicate_keys = true});
  if (!value) return;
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

}  // namespace

// The desks' databases and the first sign-in are made before the first
// input: libFuzzer's time limit per input would count them, and on a busy
// machine they alone can outlast it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ensure_signed_in(desks().signed_in);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& all = desks();
  const std::string body(fuzz::text_of(data, size));
  if (const auto reply = Json::parse(body, nullptr, false); !reply.is_discarded()) check_envelope(reply);
  check_records(body);
  check_sign_in(all.signing_in, body);
  ensure_signed_in(all.signed_in);
  check_release_notes(all.signed_in, body);
  check_daily_report(all.signed_in, body);
  return 0;
}
