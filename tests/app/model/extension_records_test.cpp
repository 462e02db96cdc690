/*
 * Covers reading a manifest into a small record, writing update states and a diagnostics export,
 * and reading the names that toolbox commands take. read_manifest is given raw text instead of a
 * parsed value, so its tests also cover repeated keys and stray bytes around the JSON. The other
 * readers work on values from the shared parse helper. Written results are compared as whole
 * strings, and the export is the one whose conversion is also tested for failure, because a path
 * need not be valid Unicode.
 */
#include "model/extension_records.hpp"

#include <string>

#include "support.hpp"

namespace {

namespace json = desktop_core::json;
using model_test::error_of;
using model_test::parse;

// The record takes manifest_version, version, key and permissions, and skips other members such as
// background. Missing permissions give an empty list, and the array form may stop after three
// elements for the same reason. A line end after the closing brace is accepted.
TEST(ManifestRead, FieldsTheCheckNeeds) {
  const struct {
    std::string_view text;
    model::Manifest expected;
  } cases[] = {
      {R"({"manifest_version":3,"name":"x","version":"1.0.0","key":"K","background":{"service_worker":"a.js"}})",
       {3, "1.0.0", "K", {}}},
      {"{\"manifest_version\":3,\"version\":\"1\",\"key\":\"K\",\"permissions\":[\"tabs\",\"nativeMessaging\"]}\r\n",
       {3, "1", "K", {"tabs", "nativeMessaging"}}},
      // Repeats outside the record's own keys are not the record's business.
      {R"({"name":"a","name":"b","icons":{"16":"a","16":"b"},"manifest_version":2,"version":"1","key":"K"})",
       {2, "1", "K", {}}},
      {R"([3,"1","K"])", {3, "1", "K", {}}},
      {R"([3,"1","K",["storage"]])", {3, "1", "K", {"storage"}}},
  };
  for (const auto& c : cases) {
    auto read = model::read_manifest(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// The empty-list default covers a missing permissions key but not null, which is refused. The
// array form needs at least three elements, though the message for ["3","1"]-style short input
// still speaks of 4, the full count. A version written as 3.0 is a floating point number and does
// not pass as u8.
TEST(ManifestRead, Refusals) {
  const model_test::ReadCase cases[] = {
      {R"({"manifest_version":3,"version":"1","key":"K","permissions":null})",
       "invalid type: null, expected a sequence"},
      {R"({"manifest_version":3,"version":"1","key":"K","permissions":["tabs",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"manifest_version":3,"version":"1"})", "missing field `key`"},
      {R"({"key":"K"})", "missing field `manifest_version`"},
      {R"({"manifest_version":256,"version":"1","key":"K"})", "invalid value: integer `256`, expected u8"},
      {R"({"manifest_version":3.0,"version":"1","key":"K"})", "invalid type: floating point `3.0`, expected u8"},
      {R"({"manifest_version":3,"version":"1","version":"2","key":"K"})", "duplicate field `version`"},
      {R"([3,"1"])", "invalid length 2, expected struct Manifest with 4 elements"},
      {R"([3,"1","K",[],"x"])", "invalid length 5, expected struct Manifest with 4 elements"},
      {R"("manifest")", R"(invalid type: string "manifest", expected struct Manifest)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_manifest(c.input)), c.error) << c.input;

  // These fail as text, whatever the fields hold: extra text after the value, a UTF-8 byte order
  // mark in front of it, and no text at all. Just the failure is checked, not its wording.
  const std::string_view not_one_value[] = {R"({"manifest_version":3,"version":"1","key":"K"} x)",
                                            "\xEF\xBB\xBF{\"manifest_version\":3,\"version\":\"1\",\"key\":\"K\"}",
                                            ""};
  for (auto text : not_one_value) EXPECT_FALSE(model::read_manifest(text).has_value()) << text;
}

// The tag key is "status" for UpdateStatus and "stage" for UpdateProgress. Optional members
// without a value are written as null, so a variant has the same set of keys whether or not they
// are filled.
TEST(UpdateRecordsWrite, TagFirstThenTheVariantKeys) {
  using namespace model;
  EXPECT_EQ(json::write(to_json(UpdateStatus{update_status::Unconfigured{}})), R"({"status":"unconfigured"})");
  EXPECT_EQ(json::write(to_json(UpdateStatus{update_status::Current{}})), R"({"status":"current"})");
  EXPECT_EQ(json::write(to_json(UpdateStatus{update_status::Available{"0.2.0", std::nullopt, std::nullopt}})),
            R"({"status":"available","version":"0.2.0","notes":null,"date":null})");
  EXPECT_EQ(json::write(to_json(UpdateStatus{update_status::Available{"0.2.0", "修复", "2025-01-02"}})),
            R"({"status":"available","version":"0.2.0","notes":"修复","date":"2025-01-02"})");

  EXPECT_EQ(json::write(to_json(UpdateProgress{update_progress::Downloading{10, std::nullopt}})),
            R"({"stage":"downloading","downloaded":10,"total":null})");
  // UINT64_MAX must keep all its digits. Going through a double would round it up to
  // 18446744073709551616. The row also shows that a count above the total is written as it stands.
  EXPECT_EQ(json::write(to_json(UpdateProgress{update_progress::Downloading{UINT64_MAX, 20}})),
            R"({"stage":"downloading","downloaded":18446744073709551615,"total":20})");
  EXPECT_EQ(json::write(to_json(UpdateProgress{update_progress::Verifying{}})), R"({"stage":"verifying"})");
  EXPECT_EQ(json::write(to_json(UpdateProgress{update_progress::Installing{}})), R"({"stage":"installing"})");
}

// Here to_json returns a result that may hold an error, since the path has to become UTF-8 text
// before it can be a JSON string. A path that cannot be converted fails the whole write instead of
// being altered.
TEST(DiagnosticsExportWrite, PathMustBeUnicode) {
  // A narrow literal would go through the ANSI code page on Windows.
  auto written = model::to_json(model::DiagnosticsExport{std::filesystem::path(u8"/home/u/下载/诊断.zip"), true, "pw"});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(json::write(*written), R"({"path":"/home/u/下载/诊断.zip","revealed":true,"password":"pw"})");

#ifdef _WIN32
  // Windows paths hold UTF-16 units, and an unpaired surrogate has no UTF-8 form.
  const std::filesystem::path not_unicode(L"/tmp/\xD800.zip");  // a lone surrogate
#else
  // Elsewhere a path is a plain byte string, and the byte 0xFF cannot occur in UTF-8.
  const std::filesystem::path not_unicode("/tmp/\xff.zip");
#endif
  EXPECT_EQ(error_of(model::to_json(model::DiagnosticsExport{not_unicode, false, "pw"})),
            "path contains invalid UTF-8 characters");
}

// Names must match in their camel case form, so "online_support" is refused. The single-key map
// works for these enums as well: {"sheinSeller":null} reads, while a 1 in place of the null is
// refused.
TEST(ToolboxNamesRead, PagesDocumentsDestinations) {
  EXPECT_EQ(*model::read_portal_page(parse(R"("onlineSupport")")), model::PortalPage::OnlineSupport);
  EXPECT_EQ(error_of(model::read_portal_page(parse(R"("online_support")"))),
            "unknown variant `online_support`, expected one of `order`, `support`, `onlineSupport`, `download`, "
            "`promotion`, `help`, `announcement`");
  EXPECT_EQ(*model::read_document_kind(parse(R"("announcement")")), model::DocumentKind::Announcement);
  EXPECT_EQ(error_of(model::read_document_kind(parse(R"("faq")"))),
            "unknown variant `faq`, expected `help` or `announcement`");
  EXPECT_EQ(*model::read_toolbox_destination(parse(R"({"sheinSeller":null})")),
            model::ToolboxDestination::SheinSeller);
  EXPECT_EQ(error_of(model::read_toolbox_destination(parse(R"({"sheinSeller":1})"))),
            "invalid type: integer `1`, expected unit variant");
  // With the key absent there is no value to read, so the message is about the key and does not
  // list the page names.
  EXPECT_EQ(error_of(json::required_argument(parse("{}"), "open_toolbox_portal", "page", model::read_portal_page)),
            "invalid args `page` for command `open_toolbox_portal`: command open_toolbox_portal missing required key "
            "page");
}

}  // namespace
