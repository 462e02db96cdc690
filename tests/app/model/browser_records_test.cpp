/*
 * Checks how browser records cross the JSON boundary: names, profile inputs and shop lists being
 * read, and result views being written. A read test parses a literal with the shared helper, hands
 * the value to a model reader and compares either the record or, through error_of, the exact
 * refusal text. Command arguments go through optional_argument or required_argument, which put the
 * argument and command names in front of the reader's own message. The write tests compare the
 * whole serialized string, so key order, spelling and the choice between null and a left-out key
 * are all pinned.
 */
#include "model/browser_records.hpp"

#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace json = desktop_core::json;
using model_test::error_of;
using model_test::parse;

// A name may come as a string or as a map with one key whose value is null, so {"edge":null} gives
// Browser::Edge. Matching is case-sensitive, which is why "Chrome" is refused. In the map form a
// {} under the key is refused, and so are two keys, even when both are known names.
TEST(BrowserNamesRead, StringsAndSingleKeyMaps) {
  const model_test::ReadCase cases[] = {
      {R"("chrome")", ""},
      {R"({"edge":null})", ""},
      {R"("Chrome")", "unknown variant `Chrome`, expected one of `chrome`, `edge`, `browser360`, `ziniao`, `zhanfu`"},
      {R"({"edge":{}})", "invalid type: map, expected unit variant"},
      {R"({"edge":null,"chrome":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"2", "invalid type: integer `2`, expected string or map"},
  };
  // Rows with an empty error must read, since error_of returns "" for a success. The table says
  // nothing about which value came out, so the lines after it check that.
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_browser(parse(c.input))), c.error) << c.input;
  EXPECT_EQ(*model::read_browser(parse(R"({"edge":null})")), model::Browser::Edge);
  EXPECT_EQ(*model::read_browser(parse(R"("browser360")")), model::Browser::Browser360);
  EXPECT_EQ(*model::read_browser(parse(R"("zhanfu")")), model::Browser::Zhanfu);

  // Two known names are joined with "or", while the five browser names above use the "one of"
  // list. A third download kind would therefore change this wording too.
  EXPECT_EQ(error_of(model::read_download_kind(parse(R"("zip")"))),
            "unknown variant `zip`, expected `plugin` or `client`");
  EXPECT_EQ(*model::read_download_kind(parse(R"("client")")), model::DownloadKind::Client);
}

// A missing key and an explicit null both give std::nullopt. A value that is present but does not
// read stays an error, so a misspelt intent is reported instead of falling back to the default.
TEST(BrowserNamesRead, OptionalArgumentsDefaultOnlyWhenAbsentOrNull) {
  // The result has two layers: the outer one holds the error, the inner optional tells whether the
  // argument was given. Dereferencing once therefore yields the optional that is compared with
  // std::nullopt or an enum value.
  auto intent = [](std::string_view payload) {
    return json::optional_argument(parse(payload), "open_browser_profile", "intent", model::read_browser_open);
  };
  EXPECT_EQ(*intent(R"({"id":1})"), std::nullopt);
  EXPECT_EQ(*intent(R"({"id":1,"intent":null})"), std::nullopt);
  EXPECT_EQ(*intent(R"({"intent":"confirmExtension"})"), model::BrowserOpen::ConfirmExtension);
  EXPECT_EQ(error_of(intent(R"({"intent":"bogus"})")),
            "invalid args `intent` for command `open_browser_profile`: unknown variant `bogus`, expected one of "
            "`open`, `login`, `manual`, `confirmExtension`, `prefill`, `extensions`");

  // The same wrapper with another reader: the text after the colon is what read_browser reports by
  // itself, and the wrapper adds the part before it.
  auto browser = json::optional_argument(parse(R"({"browser":"safari"})"), "open_guide_download", "browser",
                                         model::read_browser);
  EXPECT_EQ(error_of(browser),
            "invalid args `browser` for command `open_guide_download`: unknown variant `safari`, expected one of "
            "`chrome`, `edge`, `browser360`, `ziniao`, `zhanfu`");
}

// The object form finds fields by key, skips unknown keys such as "extra" and lets id be absent or
// null. The array form goes by position: id, browser, account, password, so [-3,"zhanfu","a","p"]
// gives id -3. Negative ids and an empty password are accepted, and browser may use the single-key
// map inside the record.
TEST(ProfileInputRead, ObjectAndArrayForms) {
  const struct {
    std::string_view input;
    model::ProfileInput expected;
  } cases[] = {
      {R"({"browser":"edge","account":"13800000000","password":"pw"})",
       {std::nullopt, model::Browser::Edge, "13800000000", "pw"}},
      {R"({"id":null,"browser":"chrome","account":"a","password":"p","extra":1})",
       {std::nullopt, model::Browser::Chrome, "a", "p"}},
      {R"({"id":7,"browser":{"ziniao":null},"account":"a","password":""})", {7, model::Browser::Ziniao, "a", ""}},
      {R"([null,"chrome","a","p"])", {std::nullopt, model::Browser::Chrome, "a", "p"}},
      {R"([-3,"zhanfu","a","p"])", {-3, model::Browser::Zhanfu, "a", "p"}},
  };
  for (const auto& c : cases) {
    auto read = model::read_profile_input(parse(c.input));
    // The assertion has to come before the dereference below, because a failed read holds an error
    // and no record.
    ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.input;
  }
}

// Values are not converted to fit a field: 1.5 is not rounded to an id, "1" is not parsed as one,
// and an all-digit account must still be a JSON string. A wrong array length is refused in both
// directions, so elements are neither filled in nor dropped.
TEST(ProfileInputRead, Refusals) {
  const model_test::ReadCase cases[] = {
      {R"({"id":1.5,"browser":"chrome","account":"a","password":"p"})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"1","browser":"chrome","account":"a","password":"p"})", R"(invalid type: string "1", expected i64)"},
      {R"({"browser":"chrome","account":"a"})", "missing field `password`"},
      {R"({"account":"a","password":"p"})", "missing field `browser`"},
      {R"({"browser":"Edge","account":"a","password":"p"})",
       "unknown variant `Edge`, expected one of `chrome`, `edge`, `browser360`, `ziniao`, `zhanfu`"},
      {R"({"browser":"chrome","account":13800000000,"password":"p"})",
       "invalid type: integer `13800000000`, expected a string"},
      // In the array form the id must be given, as a number or null.
      {R"(["chrome","a","p"])", R"(invalid type: string "chrome", expected i64)"},
      {R"([1,"chrome","a"])", "invalid length 3, expected struct ProfileInput with 4 elements"},
      {R"([1,"chrome","a","p","x"])", "invalid length 5, expected struct ProfileInput with 4 elements"},
      {R"("chrome")", R"(invalid type: string "chrome", expected struct ProfileInput)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_profile_input(parse(c.input))), c.error) << c.input;
}

TEST(BrowserShopInputReadWrite, ListOfShops) {
  // Fixing the command and argument names here lets a case supply just its payload. It also means
  // that the refusals below share one prefix, which the loop adds.
  auto decode = [](std::string_view payload) {
    return json::required_argument(parse(payload), "cloud_bind_browser", "shops", model::read_browser_shop_inputs);
  };
  // Objects and arrays may be mixed in one list, and an array shop is ordered platform, mallId,
  // subjectId. The first shop gives its keys in the reverse order, yet the written text has the
  // fixed order, so the order of the input does not carry through.
  auto shops = decode(R"({"shops":[{"subjectId":"s","mallId":"m","platform":1},[2,"m2","s2"]]})");
  ASSERT_TRUE(shops.has_value()) << shops.error();
  EXPECT_EQ(json::write(model::to_json(std::span<const model::BrowserShopInput>(*shops))),
            R"([{"platform":1,"mallId":"m","subjectId":"s"},{"platform":2,"mallId":"m2","subjectId":"s2"}])");
  // An empty list is a valid argument, unlike the missing key in the first row below.
  EXPECT_EQ(decode(R"({"shops":[]})")->size(), 0u);

  // For platform, 256 and -1 are integers outside u8 and count as an invalid value, while "1" has
  // the wrong type. An error inside a shop is passed up without its index in the list.
  const model_test::ReadCase cases[] = {
      {"{}", "command cloud_bind_browser missing required key shops"},
      {R"({"shops":{}})", "invalid type: map, expected a sequence"},
      {R"({"shops":[{"platform":"1","mallId":"m","subjectId":"s"}]})", R"(invalid type: string "1", expected u8)"},
      {R"({"shops":[{"platform":256,"mallId":"m","subjectId":"s"}]})", "invalid value: integer `256`, expected u8"},
      {R"({"shops":[[-1,"m","s"]]})", "invalid value: integer `-1`, expected u8"},
      {R"({"shops":[{"platform":1,"mallId":"m"}]})", "missing field `subjectId`"},
      {R"({"shops":[[1,"m"]]})", "invalid length 2, expected struct BrowserShopInput with 3 elements"},
      {R"({"shops":[[1,"m","s","x"]]})", "invalid length 4, expected struct BrowserShopInput with 3 elements"},
      {R"({"shops":[null]})", "invalid type: null, expected struct BrowserShopInput"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode(c.input)), "invalid args `shops` for command `cloud_bind_browser`: " + std::string(c.error))
        << c.input;
  }
}

TEST(BrowserResultsWrite, FieldOrderAndNames) {
  EXPECT_EQ(json::write(model::to_json(model::ProfileLaunchMode::VendorClient)), R"("vendorClient")");
  EXPECT_EQ(json::write(model::to_json(model::ProfileLaunchMode::PrefillConnected)), R"("prefillConnected")");
  EXPECT_EQ(json::write(model::to_json(model::ProfileLaunchMode::ManualInBrowser)), R"("manualInBrowser")");

  model::BrowserManagementView view;
  // Three of the five browser flags are left unset in this view, and they must still be written,
  // as false.
  view.profiles = {{3, "edge", "店主", "uuid-3", model::OfficialPluginStatus::Disabled, true}};
  view.chrome = true;
  view.zhanfu = true;
  EXPECT_EQ(json::write(model::to_json(view)),
            R"({"profiles":[{"id":3,"browser":"edge","accountLabel":"店主","profileId":"uuid-3",)"
            R"("officialPlugin":"disabled","officialPort":true}],"chrome":true,"edge":false,"browser360":false,)"
            R"("ziniao":false,"zhanfu":true})");
  EXPECT_EQ(json::write(model::to_json(model::BrowserManagementView{})),
            R"({"profiles":[],"chrome":false,"edge":false,"browser360":false,"ziniao":false,"zhanfu":false})");
}

// The key depends on the source, not on whether a version is held. Record 1 is Managed and carries
// "ignored", which is not written; record 2 is DragInstalled without a version and gets an
// explicit null. A reader of the JSON can thus tell "not applicable" from "not known".
TEST(ExtensionProfileStatusWrite, DirectoryVersionOnlyForDragInstalled) {
  const std::vector<model::ExtensionProfileStatus> statuses{
      {1, "chrome", "a", model::ExtensionSource::Managed, "ignored"},
      {2, "edge", "b", model::ExtensionSource::DragInstalled, std::nullopt},
      {3, "browser360", "c", model::ExtensionSource::DragInstalled, "1.2.3"},
      {4, "chrome", "d", model::ExtensionSource::Unknown, std::nullopt},
  };
  EXPECT_EQ(json::write(model::to_json(std::span<const model::ExtensionProfileStatus>(statuses))),
            R"([{"id":1,"browser":"chrome","accountLabel":"a","source":"managed"},)"
            R"({"id":2,"browser":"edge","accountLabel":"b","source":"dragInstalled","directoryVersion":null},)"
            R"({"id":3,"browser":"browser360","accountLabel":"c","source":"dragInstalled","directoryVersion":"1.2.3"},)"
            R"({"id":4,"browser":"chrome","accountLabel":"d","source":"unknown"}])");
}

}  // namespace
