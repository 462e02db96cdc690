// The rule editor's template list through the real router over
// HeadlessShell.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace {

using zarn::testing::error_text;
using Ordered = nlohmann::ordered_json;
using TemplateCommand = cloud_test::CloudCommands;

// Wraps data in the code 0 envelope that both scripted replies share, so a test states only the
// payload.
fake_cloud::Reply template_envelope(Ordered data) { return fake_cloud::json({{"code", 0}, {"data", std::move(data)}}); }

TEST_F(TemplateCommand, ListsTheShopsTemplatesForTheExpectedAccountOnly) {
  sign_in();
  // The signed-in account is 42, so 43 must be refused, and the empty journal shows that no
  // request went out first.
  const Ordered args{{"expectedAccount", "43"}, {"shopId", "123"}};
  EXPECT_EQ(error_text(command("cloud_compliance_templates", args)), "设备授权或账号已变更，请刷新确认操作结果。");
  EXPECT_TRUE(fake.journal().empty());

  // The shop reply gives mallId as the number 123 and the template gives it as the string "123";
  // both have to match shopId "123".
  fake.script("GET", "/api/multistore_api/v1/temu-multistore/account/shops",
              template_envelope(Ordered::array({{{"platform", 1}, {"mallId", 123}}})));
  fake.script("POST", "/api/plugin/sign/getPage",
              template_envelope({{"list", {{{"templateId", "a"}, {"mallId", "123"}, {"platform", 1}, {"data", {{{"task_type", 1}}}}}}},
                        {"total", 1}}));
  const auto listed = command("cloud_compliance_templates", {{"expectedAccount", "42"}, {"shopId", "123"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The scripted template carries no name or remark, so the listing fills in 未命名模板 and an empty
  // string.
  EXPECT_EQ(listed.body, R"([{"templateId":"a","name":"未命名模板","remark":""}])");
  EXPECT_EQ(error_text(command("cloud_compliance_templates", {{"expectedAccount", "42"}, {"shopId", "12a"}})),
            "店铺编号无效。");
}

}  // namespace
