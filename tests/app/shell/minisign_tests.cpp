// Minisign signatures as the minisign tool writes them, checked by the
// program's reader: both signature forms, the global signature over the
// trusted comment, and the keys and versions it accepts.
#include <gtest/gtest.h>

#include <string>

#include "release_package/minisign.hpp"
#include "release_package/version.hpp"
#include "shell/self_update/self_update.hpp"
#include "update_server.hpp"

namespace {

namespace rp = zarn::release_package;

using update_server::bytes;

// The signature file's lines, for tampering.
std::vector<std::string> signature_lines(const std::string& encoded) {
  std::vector<std::string> lines;
  // The decoded value is used unchecked, so the argument has to be valid base64, as the output of
  // sign is.
  std::string text = *rp::decode_base64(encoded), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  // Text after the last newline is left out, so a line counts only once it is ended.
  return lines;
}

std::string encode_lines(const std::vector<std::string>& lines) {
  std::string text;
  // The last line gets its newline as well, which lets signature_lines read back exactly the lines
  // given here.
  for (const auto& line : lines) text += line + "\n";
  return update_server::base64(text);
}

class Minisign : public ::testing::Test {
 protected:
  // Built anew for each test. A test that needs a different key changes a copy.
  rp::MinisignKey key = *rp::parse_minisign_key(update_server::public_key());
};

TEST_F(Minisign, BothSignatureFormsOfTheToolHoldAndGiveTheTrustedComment) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    // The legacy form signs the message itself and the pre-hashed form signs its BLAKE2b hash. The
    // reader has to tell them apart from the signature, since verify_minisign gets no flag.
    const auto signature = update_server::sign("package bytes", "timestamp:1\tversion:0.2.0", legacy);
    auto checked = rp::verify_minisign(key, bytes("package bytes"), signature);
    ASSERT_TRUE(checked.has_value());
    // The comment comes back without its "trusted comment: " prefix, tabs included.
    EXPECT_EQ(*checked, "timestamp:1\tversion:0.2.0");
  }
}

TEST_F(Minisign, TamperedInputsAreRefused) {
  const auto signature = update_server::sign("package bytes", "version:0.2.0");
  auto lines = signature_lines(signature);
  // In order: the untrusted comment, the signature of the message, the trusted comment and the
  // global signature. The edits below rely on these positions.
  ASSERT_EQ(lines.size(), 4u);

  auto other_comment = lines;
  // The signature over the package still fits after this swap. Just the global signature, which
  // covers the trusted comment, can expose it.
  other_comment[2] = "trusted comment: version:9.9.9";
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    // Malformed is for text that can't be read as a signature file, Invalid for a readable one
    // that does not fit the bytes or the comment.
    rp::SignatureFault fault;
  };
  const Case cases[] = {
      {"other bytes", "package byteS", signature, rp::SignatureFault::Invalid},
      {"comment swapped", "package bytes", encode_lines(other_comment), rp::SignatureFault::Invalid},
      {"not base64", "package bytes", "not*base64", rp::SignatureFault::Malformed},
      {"three lines", "package bytes", encode_lines({lines[0], lines[1], lines[2]}), rp::SignatureFault::Malformed},
      {"no trusted comment", "package bytes", encode_lines({lines[0], lines[1], "comment: x", lines[3]}),
       rp::SignatureFault::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = rp::verify_minisign(key, bytes(c.message), c.signature);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.fault);
  }
}

TEST_F(Minisign, ASignatureOfAnotherKeyIsRefusedByItsId) {
  auto other = key;
  // One flipped bit changes the id and leaves the key itself as it was. The signature would still
  // fit, so the refusal must come from comparing ids.
  other.key_id[0] ^= 1;
  const auto checked = rp::verify_minisign(other, bytes("x"), update_server::sign("x", "version:1.0.0"));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), rp::SignatureFault::WrongKey);
}

TEST(MinisignKeyText, KeyFileOrKeyLineOnly) {
  const auto file = *rp::decode_base64(update_server::public_key());
  // The key line follows the comment line. Its 56 base64 characters hold 42 bytes: 2 for the
  // algorithm, 8 for the key id and 32 for the key.
  const auto key_line = file.substr(file.find('\n') + 1, 56);
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Cutting the line to 52 characters leaves valid base64 of 39 bytes, so decoding alone would not
  // notice; the length has to be checked.
  const Case cases[] = {
      {"base64 of the key file", update_server::public_key(), true},
      {"the key line", key_line, true},
      {"empty", "", false},
      {"key line cut", key_line.substr(0, 52), false},
      {"not base64", "RW!!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rp::parse_minisign_key(c.text).has_value(), c.valid);
  }
}

// Fields end at a tab or a space, and the version must fill its field: "0.2.0" is not found in
// "version:0.2.0-beta". This is a comparison of text, so "v0.2.0" does not match either, although
// compare_versions disregards a leading v.
TEST(TrustedComment, NamesTheVersionAsAWholeField) {
  struct Case {
    const char* comment;
    const char* version;
    bool names;
  };
  const Case cases[] = {
      {"version:0.2.0", "0.2.0", true},
      {"timestamp:17\tfile:x.tar\tversion:0.2.0", "0.2.0", true},
      {"timestamp:17 version:0.2.0", "0.2.0", true},
      {"version:0.2.0-beta", "0.2.0", false},
      {"version:0.2.0", "v0.2.0", false},
      {"timestamp:17", "0.2.0", false},
      {"", "0.2.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(rp::trusted_comment_names_version(c.comment, c.version), c.names);
  }
}

TEST(VersionOrder, SemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    // Unset means that one of the two texts is not a semantic version, so there is no order to
    // give.
    std::optional<int> order;
  };
  // Numeric identifiers compare as numbers, so alpha.2 comes before alpha.10. A textual one ranks
  // above a numeric one, so alpha beats 1, and the build part does not count. A leading zero, a
  // missing third number or an empty pre-release makes the text no version.
  const Case cases[] = {
      {"0.2.0", "0.1.1", 1},       {"0.1.1", "0.1.1", 0},         {"v0.1.1", "0.1.1", 0},
      {"0.1.10", "0.1.9", 1},      {"1.0.0-beta", "1.0.0", -1},   {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.5", "1.0.0", 0}, {"0.1", "0.1.1", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt}, {"x.y.z", "0.1.1", std::nullopt}, {"1.0.0-", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(rp::compare_versions(c.a, c.b), c.order);
  }
}

// A version names the folder an update unpacks into, so its build part is
// held to identifiers as much as the rest.
TEST(VersionText, BuildPartIsDotSeparatedIdentifiers) {
  struct Case {
    // A std::string with an explicit length keeps the row with the NUL whole at 9 characters; a
    // plain C string would end at "1.2.3+a" and be accepted.
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"1.2.3+build.5", true},
      {"1.2.3-rc.1+exp-sha.5114f85", true},
      {"v1.2.3+0", true},
      {"9.9.9+a/b/../../x", false},
      {"9.9.9+..", false},
      {"1.2.3+a\nb", false},
      {"1.2.3+a\tb", false},
      {std::string("1.2.3+a\0b", 9), false},
      {"1.2.3+\x7f", false},
      {"1.2.3+a b", false},
      {"1.2.3+", false},
      {"1.2.3+a..b", false},
      {"1.2.3+.a", false},
      {"1.2.3+a.", false},
      {"1.2.3+a+b", false},
      {"1.2.3+\xc3\xa9", false},
      {"1.2.3-a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rp::is_version(c.text), c.accepted);
  }
}

}  // namespace
