// The photo store: content-named uploads, the image and reference checks
// on reading, and the photo task payload with its position and size limits.
#include <gtest/gtest.h>

#include <fstream>

#include "automation/task_photos.hpp"
#include "login_fixture.hpp"
#include "platform/base64.hpp"

namespace {

using namespace cloud_test;
using Bytes = std::vector<std::uint8_t>;

// A PNG signature followed by `size - 8` bytes derived from `seed`.
Bytes png(std::size_t size, std::uint8_t seed = 1) {
  // The loop that follows appends seed plus the current length, so with seed 1 the ninth byte is
  // 9. Two seeds give images that differ in each byte after the signature, and so get different
  // digests.
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(seed + out.size()));
  // Matters only for a size under 8, where the loop adds nothing and this cuts the signature
  // short.
  out.resize(size);
  return out;
}
// The three marker bytes come first and 0x42 fills the rest, so jpeg(3) is the bare marker with no
// content.
Bytes jpeg(std::size_t size) {
  Bytes out = {0xFF, 0xD8, 0xFF};
  out.resize(size, 0x42);
  return out;
}

class TaskPhotos : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    sign_in();
    // Only works out the path: a later test expects no task-photos folder on disk until a photo
    // has been saved.
    folder42 = task_photos_dir(*cloud, "42").value();
  }
  // Returns "" after recording the failure, so a test goes on with a reference that matches no
  // file. The streamed error() is evaluated only when the expectation fails, which is when there
  // is an error to read.
  std::string save(const Bytes& bytes) {
    auto saved = save_task_photo(*cloud, "42", bytes);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return saved.value_or("");
  }
  std::vector<std::string> stored_names() const {
    std::vector<std::string> out;
    std::error_code error;
    // With the error_code overload a folder that does not exist yet gives an empty list instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder42, error))
      out.push_back(entry.path().filename().string());
    return out;
  }
  // The payload is changed in place, and it can be changed even when an error comes back.
  Result<void> prepare(Json& payload) { return prepare_photo_task(*cloud, "42", payload); }
  static Json photo_task(Json images) { return Json{{"scope", {{"mode", "append"}, {"images", std::move(images)}}}}; }

  std::filesystem::path folder42;
};

TEST_F(TaskPhotos, TheSameImageTwiceIsOneFileUnderItsDigest) {
  const auto image = png(100);
  const auto first = save(image);
  EXPECT_EQ(save(image), first);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Compares the whole listing, so a second copy or any leftover beside the photo fails the test.
  EXPECT_EQ(stored_names(), std::vector<std::string>{first}) << "no temporary file left";
  EXPECT_EQ(folder42, folder / "data" / "task-photos" /
                          "73475cb40a568e8da8a045ced110137e159f890ac4da883b6b17dc651b3a8049")
      << "the folder is the digest of the account id";
}

TEST_F(TaskPhotos, OnlyPngAndJpegBytesAreStored) {
  // In order: a PNG signature cut after two bytes, a GIF, a JPEG marker whose third byte is wrong,
  // and no bytes at all.
  const Bytes refused[] = {{0x89, 0x50}, {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, {0xFF, 0xD8, 0x00, 0x01}, {}};
  for (const auto& bytes : refused) EXPECT_EQ(error_of(save_task_photo(*cloud, "42", bytes)), photo_kind_text);
  EXPECT_TRUE(stored_names().empty());
  // Three marker bytes are enough to be stored: the kind is judged by the leading bytes, not by
  // decoding the image.
  EXPECT_EQ(save(jpeg(3)).size(), 64u);
}

TEST_F(TaskPhotos, AnotherAccountThanTheSignedInOneTouchesNothing) {
  EXPECT_EQ(error_of(save_task_photo(*cloud, "43", png(20))), device_or_account_changed_text);
  // Has to run before the first successful save, which creates this folder. A refused account must
  // not even leave an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(folder / "data" / "task-photos"));
  const auto reference = save(png(20));
  EXPECT_EQ(error_of(task_photo_preview(*cloud, "43", reference)), device_or_account_changed_text);
}

TEST_F(TaskPhotos, ReadingChecksTheReferenceTheFileAndItsDigest) {
  const auto reference = save(png(50));
  const auto altered = save(png(60, 9));
  {
    // Appending keeps the name and the PNG signature intact, so only the digest can reveal the
    // change. The block closes the stream, which writes the byte out before the file is read.
    std::ofstream out(folder42 / altered, std::ios::binary | std::ios::app);
    out << 'x';
  }
  const auto deleted = save(png(70, 3));
  std::filesystem::remove(folder42 / deleted);
  std::string upper = reference;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The first two break the form of a reference: 63 characters, then 64 with a letter that is not
  // hexadecimal. The upper-case one is expected to pass the form check and fail as changed, not as
  // missing.
  const std::pair<std::string, std::string_view> cases[] = {
      {reference.substr(1), photo_reference_text},
      {reference.substr(0, 63) + "g", photo_reference_text},
      {altered, photo_changed_text},
      {deleted, photo_missing_text},
      {upper, photo_changed_text},
  };
  for (const auto& [ref, text] : cases) EXPECT_EQ(error_of(read_task_photo(folder42, ref, photo_size_limit)), text) << ref;
  EXPECT_EQ(read_task_photo(folder42, reference, photo_size_limit).value_or(Bytes{}), png(50));
  // The last argument is a byte limit, here one less than the 50 bytes stored.
  EXPECT_EQ(error_of(read_task_photo(folder42, reference, 49)), photo_total_text);
  EXPECT_EQ(error_of(read_task_photo(task_photos_dir(*cloud, "43").value(), reference, photo_size_limit)),
            photo_missing_text)
      << "photos of one account are not found under another";
}

TEST_F(TaskPhotos, PreviewIsADataUrlOfTheStoredKind) {
  const auto image = jpeg(10);
  const auto reference = save(image);
  // The reference carries no kind, so the MIME type has to come from the stored bytes.
  EXPECT_EQ(task_photo_preview(*cloud, "42", reference).value_or(""),
            "data:image/jpeg;base64," + platform::base64_encode(image));
  EXPECT_EQ(error_of(task_photo_preview(*cloud, "42", std::string(63, 'a'))), photo_reference_text);
}

TEST_F(TaskPhotos, PreparedTasksCarryEveryPhotoInPositionOrder) {
  const auto a = png(30, 1);
  const auto b = jpeg(40);
  const auto ra = save(a);
  const auto rb = save(b);
  // The JPEG is used in two positions and must be embedded in both, while the empty packageFront
  // must leave no entry in the result.
  auto payload = photo_task({{"productSide", {ra, rb}}, {"manual", {rb}}, {"packageFront", Json::array()}});
  // A value left from an earlier run must be replaced, not merged or kept.
  payload["photoFiles"] = "stale";
  ASSERT_TRUE(prepare(payload)) << error_of(prepare(payload));
  const Json expected = {
      {"manual", {{{"mime", "image/jpeg"}, {"base64", platform::base64_encode(b)}}}},
      {"productSide",
       {{{"mime", "image/png"}, {"base64", platform::base64_encode(a)}},
        {{"mime", "image/jpeg"}, {"base64", platform::base64_encode(b)}}}},
  };
  EXPECT_EQ(payload["photoFiles"], expected);
  EXPECT_EQ(payload["scope"]["images"]["manual"], Json::array({rb})) << "the references stay";
}

TEST_F(TaskPhotos, PreparationRefusals) {
  const auto one = save(png(30));
  const auto big1 = save(png(400'000, 1));
  const auto big2 = save(png(400'000, 2));
  // One stored file can fill a position because repeated references are counted one by one, not as
  // distinct photos.
  const auto refs = [](std::size_t n, const std::string& ref) { return Json(std::vector<std::string>(n, ref)); };
  struct Case {
    std::string name;
    Json payload;
    std::string_view text;
  };
  // A position that is no array shares the count error with one that holds too many. In the last
  // case the two files add up to 800,000 bytes, which overruns the total shared by all positions.
  const Case cases[] = {
      {"mode replace", {{"scope", {{"mode", "replace"}, {"images", {{"manual", {one}}}}}}}, photo_mode_text},
      {"no scope", {{"other", 1}}, photo_mode_text},
      {"images an array", {{"scope", {{"mode", "append"}, {"images", Json::array()}}}}, photo_images_text},
      {"unknown position", photo_task({{"front", {one}}}), photo_position_text},
      {"31 manual", photo_task({{"manual", refs(31, one)}}), photo_count_text},
      {"2 product fronts", photo_task({{"productFront", refs(2, one)}}), photo_count_text},
      {"position not an array", photo_task({{"manual", one}}), photo_count_text},
      {"reference not a text", photo_task({{"manual", {7}}}), photo_reference_text},
      {"all empty", photo_task({{"manual", Json::array()}, {"productLabel", Json::array()}}), photo_none_text},
      {"second read gets what is left", photo_task({{"manual", {big1}}, {"productOther", {big2}}}), photo_total_text},
  };
  for (const auto& c : cases) {
    // Works on a copy because the cases are const and preparation writes into its argument.
    Json payload = c.payload;
    EXPECT_EQ(error_of(prepare(payload)), c.text) << c.name;
  }
  // The highest count that passes, one below the refused 31.
  Json within = photo_task({{"manual", refs(30, one)}});
  EXPECT_TRUE(prepare(within)) << "30 manual images are allowed";
}

TEST_F(TaskPhotos, APayloadOverTheMessageLimitFailsAfterTheFilesAreAdded) {
  const auto one = save(png(30));
  auto payload = photo_task({{"manual", {one}}});
  // The note alone is as long as the limit, so the JSON around it is enough to push the message
  // over.
  payload["note"] = std::string(photo_payload_limit, 'n');
  EXPECT_EQ(error_of(prepare(payload)), photo_payload_text);
  // A caller must not take the payload as unchanged after an error: the size is checked once the
  // photos are already in it.
  EXPECT_TRUE(payload.contains("photoFiles"));
}

}  // namespace
