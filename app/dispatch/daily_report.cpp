// The daily report. Each metric picks one of three sources (the overview,
// the sales page, the date page of the day before); only the sources some
// metric needs are fetched, in that order, and every value is read by
// strict rules so that a figure the service did not confirm is reported as
// missing rather than guessed.
#include "dispatch/daily_report.hpp"

#include <array>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "desktop_core/json.hpp"
#include "desktop_core/try.hpp"
#include "dispatch/claims.hpp"
#include "dispatch/plugin_service.hpp"

namespace zarn::dispatch {

namespace {

using cloud::Json;
using desktop_core::json::at_path;

// Builds the daily report of one shop from the metric names in a task's scope. build_daily_report
// checks the login and the scope, maps each metric to a source, fetches each needed source once
// into Sources, and then reads the metrics one by one from there. Counts go through count_value
// and amounts through amount_value, and both return nothing when a row, date, status or number
// does not hold up. One such gap fails the whole report with a text naming the missing data, so a
// report that is returned has a value for every metric asked for.
constexpr std::string_view date_invalid_text = "日报业务日期无效";
constexpr std::string_view shop_invalid_text = "日报店铺无效";
constexpr std::string_view metrics_invalid_text = "日报指标无效";
constexpr std::string_view request_failed_text = "查询日报经营数据失败，请稍后重试。";
constexpr std::string_view yesterday = "yesterday";
constexpr std::string_view yesterday_sales = "yesterdaySales";
// Exclusive bound: 9007199254740991 is the largest count read_count accepts.
constexpr std::uint64_t count_limit = 9'007'199'254'740'992;  // 2^53
constexpr std::size_t max_amount_digits = 18;
constexpr int overview_page_size = 10;
constexpr int sales_page_size = 10;
constexpr int date_page_size = 20;

// The values index the want array in build_daily_report, so a new source needs a larger array
// there as well as its own fetch.
enum class Source { Overview, SalesPage, DatePage };

// name is the prefix of a metric name and is followed by a Figure name: "last7DaysAdsCost" is
// last7Days plus AdsCost.
struct Period {
  std::string_view name;
  std::string_view label;
  std::string_view overview_node;  // empty for the date page
  bool dated;                      // lastSuccessTime must begin with the date
};
// No name here is the prefix of another, so a metric matches at most one period. A new period has
// to keep that, because the matching loop would let the later row win.
constexpr std::array<Period, 4> periods = {{
    {"today", "今日", "today", false},
    {"last7Days", "近 7 日", "last7Days", true},
    {"last30Days", "近 30 日", "last30Days", true},
    {"yesterday", "昨日", "", false},
}};

// The same figure has different keys in the two replies, for example salesAmount in the overview
// and revenueAmount on the date page.
struct Figure {
  std::string_view name;
  std::string_view label;
  std::string_view overview_key;
  std::string_view date_key;
  bool needs_ads_available;
};
constexpr std::array<Figure, 4> figures = {{
    {"Revenue", "销售额", "salesAmount", "revenueAmount", false},
    {"TotalCost", "总成本", "salesCost", "totalCost", false},
    {"AdsCost", "推广费", "adsCost", "adsCost", true},
    {"Profit", "预估利润", "estimatedProfit", "profit", false},
}};

struct Count {
  std::string_view name;
  std::string_view node;  // under metrics.sales, for the overview counts
  bool dated;
  std::string_view missing_text;
};
constexpr std::string_view yesterday_missing_text = "暂无昨日销量数据，请在 Temu 销售管理中核对销量趋势。";
// yesterdaySales has no row here because it comes from the sales page; count_value handles it
// first, and its text is the fallback in count_missing_text.
constexpr std::array<Count, 3> overview_counts = {{
    {"todaySales", "today", false, "暂无今日销量数据，请在 Temu 销售管理中核对今日销量。"},
    {"last7DaysSales", "last7Days", true, "暂无近 7 日销量数据，请在 Temu 销售管理中核对销量。"},
    {"last30DaysSales", "last30Days", true, "暂无近 30 日销量数据，请在 Temu 销售管理中核对销量。"},
}};

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts a JSON unsigned number or a string of digits with an optional plus sign: 12, "12" and
// "+12" all give 12. A fraction such as 12.0, a negative number or an empty string gives nothing.
std::optional<std::uint64_t> read_count(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n < count_limit ? std::optional(n) : std::nullopt;
  }
  if (value.is_number_integer()) return std::nullopt;  // negative
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // from_chars does not accept a plus sign, so it is removed first. Only one is, so "++5" still
  // fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!is_digits(text)) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n >= count_limit) return std::nullopt;
  return n;
}

// Checks the shape of an amount and returns the text unchanged, so no rounding can creep in.
// "-12.50" and "7" pass; "12.", ".5", "1.234", "+5" and a JSON number do not.
std::optional<std::string> read_amount(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  const auto dot = rest.find('.');
  // Without a dot, find gives npos and substr takes the whole rest.
  const auto whole = rest.substr(0, dot);
  if (!is_digits(whole) || whole.size() > max_amount_digits) return std::nullopt;
  if (dot != std::string_view::npos) {
    const auto fraction = rest.substr(dot + 1);
    if (!is_digits(fraction) || fraction.size() > 2) return std::nullopt;
  }
  return text;
}

// The first row of page.list whose `key` equals `wanted`.
const Json* find_row(const Json& data, std::string_view key, std::string_view wanted) {
  // The result points into data, so it is valid only while that JSON stays unchanged. A reply
  // without a list and a list without the row both give nullptr.
  const auto& list = at_path(data, {"page", "list"});
  if (!list.is_array()) return nullptr;
  for (const auto& row : list)
    if (const auto& v = at_path(row, {key}); v.is_string() && v.get_ref<const std::string&>() == wanted) return &row;
  return nullptr;
}

// A prefix test, so a time of day may follow the date: "2024-05-02 03:10" matches "2024-05-02".
bool begins_with_date(const Json& node, std::string_view date) {
  const auto& at = at_path(node, {"lastSuccessTime"});
  return at.is_string() && std::string_view(at.get_ref<const std::string&>()).starts_with(date);
}

Source source_of(std::string_view metric) {
  // Must come before the prefix test, since yesterdaySales also begins with yesterday and would
  // otherwise go to the date page. Names that match neither test, unknown ones included, count as
  // Overview and are judged only when their value is read.
  if (metric == yesterday_sales) return Source::SalesPage;
  return metric.starts_with(yesterday) ? Source::DatePage : Source::Overview;
}

bool is_count_metric(std::string_view metric) { return metric.size() > 4 && metric.ends_with("Sales"); }

// A source that no metric needs stays null and is not read, and previous_day stays empty when
// neither page for the day before is wanted.
struct Sources {
  std::string business_date;
  std::string mall_id;
  Json overview;
  Json sales_page;
  Json date_page;
  std::string previous_day;
};

// An overview node of the shop's row, when the overview is of the business date.
const Json* overview_node(const Sources& s, std::string_view node) {
  // An overview for another day is rejected as a whole, since its "today" would be a different day
  // from the one reported.
  const auto& date = at_path(s.overview, {"businessDate"});
  if (!date.is_string() || date.get_ref<const std::string&>() != s.business_date) return nullptr;
  const Json* row = find_row(s.overview, "mallId", s.mall_id);
  if (!row) return nullptr;
  const auto& found = at_path(*row, {"metrics", "sales", node});
  return found.is_null() ? nullptr : &found;
}

std::optional<std::uint64_t> count_value(const Sources& s, std::string_view metric) {
  if (metric == yesterday_sales) {
    const Json* row = find_row(s.sales_page, "mallId", s.mall_id);
    // A sales row counts only when its coverage is COMPLETE; with another status, or none, the
    // count is reported as missing even if saleNum has a number.
    if (!row || at_path(*row, {"coverageStatus"}) != "COMPLETE") return std::nullopt;
    return read_count(at_path(*row, {"metrics", "saleNum"}));
  }
  for (const auto& count : overview_counts) {
    if (count.name != metric) continue;
    const Json* node = overview_node(s, count.node);
    // The 7 and 30 day nodes must also have succeeded on the business date, because they may be
    // older than the overview that carries them. The today node relies on the date check in
    // overview_node alone.
    if (!node || (count.dated && !begins_with_date(*node, s.business_date))) return std::nullopt;
    return read_count(at_path(*node, {"quantity"}));
  }
  return std::nullopt;
}

std::string_view count_missing_text(std::string_view metric) {
  for (const auto& count : overview_counts)
    if (count.name == metric) return count.missing_text;
  return yesterday_missing_text;
}

std::optional<std::string> amount_value(const Sources& s, const Period& period, const Figure& figure) {
  // An empty overview_node marks the yesterday period, whose figures come from the date page row
  // for previous_day. The first row with that date decides: if its amount is unreadable, later
  // rows are not tried.
  if (period.overview_node.empty()) {
    const auto& list = at_path(s.date_page, {"page", "list"});
    if (!list.is_array()) return std::nullopt;
    for (const auto& row : list)
      if (const auto& d = at_path(row, {"date"}); d.is_string() && d.get_ref<const std::string&>() == s.previous_day)
        return read_amount(at_path(row, {"metrics", figure.date_key}));
    return std::nullopt;
  }
  const Json* node = overview_node(s, period.overview_node);
  if (!node || (period.dated && !begins_with_date(*node, s.business_date))) return std::nullopt;
  // Applies to the overview's ads cost only: the date page branch has returned by now, so
  // yesterdayAdsCost is read without an adsStatus check.
  if (figure.needs_ads_available && at_path(*node, {"adsStatus"}) != "AVAILABLE") return std::nullopt;
  return read_amount(at_path(*node, {figure.overview_key}));
}

}  // namespace

// Gives the day before as zero-padded YYYY-MM-DD: "2024-03-01" becomes "2024-02-29", and
// "2024-3-1" gives the same. Trailing text or a day that does not exist, such as "2024-02-30", is
// an error.
cloud::Result<std::string> previous_business_day(std::string_view business_date) {
  using namespace std::chrono;
  // YYYY-MM-DD with the fields as strptime's %Y-%m-%d reads them.
  unsigned y = 0, m = 0, d = 0;
  // p is shared by the three number calls, each of which moves it past its digits. The digit limit
  // keeps out from overflowing and leaves a surplus digit to fail the next test.
  const char* p = business_date.data();
  const char* end = p + business_date.size();
  auto number = [&](unsigned& out, std::size_t max_digits) {
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9' && static_cast<std::size_t>(p - start) < max_digits) out = out * 10 + static_cast<unsigned>(*p++ - '0');
    return p > start;
  };
  // The order matters: p is compared with end before it is dereferenced for the dash, and the last
  // test refuses leftover characters.
  if (!number(y, 4) || p == end || *p++ != '-' || !number(m, 2) || p == end || *p++ != '-' || !number(d, 2) || p != end)
    return std::unexpected(std::string(date_invalid_text));
  const year_month_day date{year(static_cast<int>(y)), month(m), day(d)};
  if (!date.ok()) return std::unexpected(std::string(date_invalid_text));
  // Going through sys_days makes the subtraction cross month and year ends; "2024-01-01" gives
  // "2023-12-31".
  const year_month_day before{sys_days(date) - days(1)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(before.year()), static_cast<unsigned>(before.month()),
                     static_cast<unsigned>(before.day()));
}

// Posts body with the login's token and returns the data part of the reply. A failed send, an
// unreadable reply and a refused envelope share one general text; errors from making the client or
// the URL pass through unchanged.
cloud::Result<Json> report_request(const cloud::Cloud& cloud, const cloud::LoginSession& login, std::string_view path,
                                   const Json& body) {
  ZARN_TRY(client, cloud::http_client(cloud));
  ZARN_TRY(url, plugin_service_url(login, path));
  auto request = cloud::json_request("POST", url, body);
  request.set_header("token", login.token);
  auto reply = cloud::send_and_read_json(*client, std::move(request));
  if (!reply) return std::unexpected(std::string(request_failed_text));
  // Tested before the envelope is read, so that a refused token asks for a new login instead of
  // ending in the general failure text.
  if (cloud::integer_code(*reply) == cloud::code_token_refused) return std::unexpected(std::string(toolbox_login_expired_text));
  auto data = cloud::read_envelope_data(*reply);
  if (!data) return std::unexpected(std::string(request_failed_text));
  return std::move(*data);
}

cloud::Result<Json> build_daily_report(const cloud::Cloud& cloud, std::string_view account_id,
                                       const Json& overview_context) {
  // Comes first, so a login problem is reported ahead of a bad scope, and one login serves all the
  // requests below.
  ZARN_TRY(login, account_login(cloud, account_id));
  const auto& date = at_path(overview_context, {"scope", "businessDate"});
  const auto& mall = at_path(overview_context, {"mallId"});
  const auto& metrics = at_path(overview_context, {"scope", "metrics"});
  if (!date.is_string()) return std::unexpected(std::string(date_invalid_text));
  if (!mall.is_string()) return std::unexpected(std::string(shop_invalid_text));
  // The loops below take each metric with get_ref as a string, which throws for another type. An
  // empty array passes and gives a report with businessDate alone.
  if (!metrics.is_array() || !std::ranges::all_of(metrics, [](const Json& m) { return m.is_string(); }))
    return std::unexpected(std::string(metrics_invalid_text));

  Sources s;
  s.business_date = date.get<std::string>();
  s.mall_id = mall.get<std::string>();
  Json report{{"businessDate", s.business_date}};
  bool want[3] = {false, false, false};
  // Several metrics of one source set the same flag, so each source is requested at most once.
  for (const auto& m : metrics) want[static_cast<int>(source_of(m.get_ref<const std::string&>()))] = true;
  if (want[static_cast<int>(Source::Overview)]) {
    ZARN_TRY(data, report_request(cloud, login, "overview/getPage",
                                  Json{{"mallIds", {s.mall_id}}, {"pageNo", 1}, {"pageSize", overview_page_size}}));
    s.overview = std::move(data);
  }
  // Both remaining requests use previous_day as start and end, so it is worked out before either.
  // The date format is checked only here: a report of overview metrics alone compares the date as
  // plain text.
  if (want[static_cast<int>(Source::SalesPage)] || want[static_cast<int>(Source::DatePage)]) {
    ZARN_TRY(previous, previous_business_day(s.business_date));
    s.previous_day = std::move(previous);
  }
  if (want[static_cast<int>(Source::SalesPage)]) {
    ZARN_TRY(data, report_request(cloud, login, "profit/multi/getPage",
                                  Json{{"mallIds", {s.mall_id}},
                                       {"startDate", s.previous_day},
                                       {"endDate", s.previous_day},
                                       {"pageNo", 1},
                                       {"pageSize", sales_page_size}}));
    s.sales_page = std::move(data);
  }
  if (want[static_cast<int>(Source::DatePage)]) {
    ZARN_TRY(data, report_request(cloud, login, "profit/multi/getDatePage",
                                  Json{{"mallId", s.mall_id},
                                       {"startDate", s.previous_day},
                                       {"endDate", s.previous_day},
                                       {"pageNo", 1},
                                       {"pageSize", date_page_size},
                                       {"onlySoldSpuAds", true}}));
    s.date_page = std::move(data);
  }

  // Counts are stored as numbers at the top level and amounts as text under "amounts": todaySales
  // and yesterdayProfit give {"businessDate": ..., "todaySales": 12, "amounts":
  // {"yesterdayProfit": "3.50"}}. "amounts" is absent when no amount was asked for.
  for (const auto& m : metrics) {
    const std::string& metric = m.get_ref<const std::string&>();
    if (is_count_metric(metric)) {
      const auto value = count_value(s, metric);
      if (!value) return std::unexpected(std::string(count_missing_text(metric)));
      report[metric] = *value;
      continue;
    }
    const Period* period = nullptr;
    const Figure* figure = nullptr;
    for (const auto& p : periods)
      if (std::string_view(metric).starts_with(p.name)) period = &p;
    if (period)
      for (const auto& f : figures)
        if (std::string_view(metric).substr(period->name.size()) == f.name) figure = &f;
    // What follows the period must equal a figure name in full, so "todayRevenue" passes while
    // "todayRevenues" and "Revenue" are refused.
    if (!period || !figure) return std::unexpected(std::string(metrics_invalid_text));
    auto value = amount_value(s, *period, *figure);
    if (!value) return std::unexpected(fmt::format("日报所选指标缺少数据：{}{}", period->label, figure->label));
    report["amounts"][metric] = std::move(*value);
  }
  return report;
}

}  // namespace zarn::dispatch
