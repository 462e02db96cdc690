// The cloud rule operations: an externally tagged variant whose tag and
// fields share one object, so each variant has its own small field table
// and the tag picks the table.
#include "model/rule_operation.hpp"

#include <span>
#include <vector>

#include "desktop_core/try.hpp"

namespace model {
namespace {

namespace json = desktop_core::json;
using json::Field;
using json::Presence;
using namespace rule_op;

// These two names go to required_argument in decode_rule_operation: the argument is the payload
// member to read, and the command is there for the error text.
constexpr std::string_view command = "cloud_rules";
constexpr std::string_view argument = "operation";

// Op and N are deduced from the rows, so a table cannot mix members of two operations. All the
// tables carry the name RuleOperation rather than that of their variant.
template <class Op, std::size_t N>
constexpr json::RecordReader<Op, N> fields(std::array<Field<Op>, N> list) {
  // The tag and the fields share one object, so only objects get here.
  return json::RecordReader<Op, N>("RuleOperation", list, json::UnknownFields::Skip, false);
}

constexpr auto select_execution_device = fields(std::array{
    json::read_field<&SelectExecutionDevice::revision, json::read_u64>({"revision"}),
});
// Takes whatever JSON value is there, null included, and reports no error, so the shape of a rule
// or plan is not checked at this point.
json::Decoded<json::Ordered> read_passed_on(const json::Value& value) { return json::Ordered(value); }

constexpr auto list = fields(std::array{
    json::read_field<&List::platform, json::read_u8>({"platform"}),
});
// The rule itself must be present, while a missing bindSelectedShops counts as false.
constexpr auto save = fields(std::array{
    json::read_field<&Save::rule, read_passed_on>({"rule"}),
    json::read_field<&Save::bind_selected_shops, json::read_bool>({"bindSelectedShops", Presence::Defaulted}),
});
constexpr auto list_reports = fields(std::array{
    json::read_field<&ListReports::platform, json::read_u8>({"platform"}),
});
constexpr auto save_report = fields(std::array{
    json::read_field<&SaveReport::plan, read_passed_on>({"plan"}),
    json::read_field<&SaveReport::bind_selected_shops, json::read_bool>({"bindSelectedShops", Presence::Defaulted}),
});
constexpr auto delete_report = fields(std::array{
    json::read_field<&DeleteReport::id, json::read_string>({"id"}),
    json::read_field<&DeleteReport::version, json::read_u64>({"version"}),
});
constexpr auto toggle_report = fields(std::array{
    json::read_field<&ToggleReport::id, json::read_string>({"id"}),
    json::read_field<&ToggleReport::version, json::read_u64>({"version"}),
    json::read_field<&ToggleReport::enabled, json::read_bool>({"enabled"}),
});
// The page is an unsigned 32-bit number, so -1 is refused; 0 passes, as no lower bound beyond that
// is set here.
constexpr auto report_logs = fields(std::array{
    json::read_field<&ReportLogs::plan_id, json::read_string>({"planId"}),
    json::read_field<&ReportLogs::page, json::read_u32>({"page"}),
});
// Has the same keys as toggle_report but fills another type. The alternative held by the result is
// what tells a rule from a report plan.
constexpr auto toggle = fields(std::array{
    json::read_field<&Toggle::id, json::read_string>({"id"}),
    json::read_field<&Toggle::version, json::read_u64>({"version"}),
    json::read_field<&Toggle::enabled, json::read_bool>({"enabled"}),
});
// Not named after its kind as the other tables are, because delete is a keyword.
constexpr auto delete_rule = fields(std::array{
    json::read_field<&Delete::id, json::read_string>({"id"}),
    json::read_field<&Delete::version, json::read_u64>({"version"}),
});
constexpr auto logs = fields(std::array{
    json::read_field<&Logs::rule_id, json::read_string>({"ruleId"}),
    json::read_field<&Logs::page, json::read_u32>({"page"}),
});

// Wraps the operation in the variant so that each case of the switch can return one type; a
// reader's error goes back to the caller unchanged.
template <class Op, std::size_t N>
json::Decoded<RuleOperation> read_fields(const json::RecordReader<Op, N>& reader, std::span<const json::Member> rest) {
  ZARN_TRY(op, reader.read(rest));
  return RuleOperation{std::move(op)};
}

// Splits the object into tag and fields, then lets the tag choose the table. For kind "toggle"
// with id "r1", version 3 and enabled true, rest holds three members, the search stops at 11 and
// the toggle table reads them.
json::Decoded<RuleOperation> read_operation(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type_of(value, "internally tagged enum RuleOperation"));
  }
  // The tag and the entries of rest point into value instead of copying it, so they hold only as
  // long as value does.
  const json::Value* tag = nullptr;
  std::vector<json::Member> rest;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The whole object is walked before a table is chosen, so kind may stand before, between or
    // after the fields.
    if (it.key() == "kind") {
      tag = &it.value();
    } else {
      rest.push_back({it.key(), &it.value()});
    }
  }
  if (tag == nullptr) return std::unexpected(json::missing_field("kind"));
  if (!tag->is_string()) return std::unexpected(json::invalid_type_of(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();
  // An exact, case-sensitive search. With no match it stops at 14, the size of the list, which
  // lands in the default case.
  std::size_t kind = 0;
  while (kind < rule_operation_kinds.size() && rule_operation_kinds[kind] != name) ++kind;

  // The case numbers are positions in rule_operation_kinds. A name inserted in the middle shifts
  // those after it, so the cases must be renumbered with it; otherwise "delete" could be read as
  // another operation.
  switch (kind) {
    // The first three kinds carry no fields, so rest is ignored and extra members do not cause an
    // error.
    case 0: return RuleOperation{RegisterExecutionPresence{}};
    case 1: return RuleOperation{ClearExecutionPresence{}};
    case 2: return RuleOperation{ExecutionDevice{}};
    case 3: return read_fields(select_execution_device, rest);
    case 4: return read_fields(list, rest);
    case 5: return read_fields(save, rest);
    case 6: return read_fields(list_reports, rest);
    case 7: return read_fields(save_report, rest);
    case 8: return read_fields(delete_report, rest);
    case 9: return read_fields(toggle_report, rest);
    case 10: return read_fields(report_logs, rest);
    case 11: return read_fields(toggle, rest);
    case 12: return read_fields(delete_rule, rest);
    case 13: return read_fields(logs, rest);
    default: return std::unexpected(json::unknown_variant(name, rule_operation_kinds));
  }
}

}  // namespace

// For a caller that already holds the operation value; errors come without the command's wrapping
// that decode_rule_operation adds.
json::Decoded<RuleOperation> read_rule_operation(const json::Value& value) { return read_operation(value); }

json::Decoded<RuleOperation> decode_rule_operation(const json::Value& payload) {
  return json::required_argument(payload, command, argument, read_operation);
}

}  // namespace model
