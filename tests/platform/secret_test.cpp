/*
 * Exercises protecting and unprotecting secrets with a key kept in a file under the user's
 * configuration folder. The fixture points HOME and the XDG variables at a scratch folder, so the
 * first protect call in a test creates a fresh key there, and later calls depend on that file.
 * Most tests make a good blob, disturb either the blob or the key's file, folder or owner, and
 * then expect a refusal. The last two tests need no key: they cover the buffer type that holds
 * plaintext and the wipe function.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/random.hpp"
#include "platform/secret.hpp"
#include "test_support.hpp"

namespace {

using platform_test::bytes;
using platform_test::mode_of;

namespace fs = std::filesystem;
using platform::protect_for_current_user;
using platform::SecretFailure;
using platform::unprotect_for_current_user;
using platform_test::IsolatedHome;
using platform_test::ScopedEnv;
using Bytes = std::vector<std::uint8_t>;

class Secret : public ::testing::Test {
 protected:
  // Must stay the first member: it sets the environment before a test body runs, and key_folder is
  // built from its root.
  IsolatedHome home;
  // The "config" part matches the XDG_CONFIG_HOME value that IsolatedHome sets.
  fs::path key_folder = home.root / "config/com.zarn.shopdesk-secret";
  fs::path key_file = key_folder / "key";

  // A failure is recorded but does not stop the test; the caller then goes on with an empty blob.
  Bytes protect(const Bytes& plain) {
    auto blob = protect_for_current_user(plain);
    EXPECT_TRUE(blob);
    return blob.value_or(Bytes{});
  }
  // The ASSERT leaves only this helper, so a loop in the calling test carries on with its next
  // case. The label tells which case failed.
  void expect_refused(const Bytes& blob, const std::string& label) {
    const auto plain = unprotect_for_current_user(blob);
    ASSERT_FALSE(plain) << label;
    EXPECT_EQ(plain.error(), SecretFailure::UnprotectFailed) << label;
  }
};

TEST_F(Secret, RoundTripsAnyBytes) {
  Bytes large(100'000);
  platform::random_bytes(large);
  const struct {
    const char* label;
    Bytes plain;
  } cases[] = {
      {"empty", {}},
      {"text", bytes("seller-password")},
      {"not UTF-8", {0xFF, 0xFE, 0x00, 0x80}},
      {"large", large},
  };
  for (const auto& c : cases) {
    const Bytes blob = protect(c.plain);
    // Holds for the empty plaintext too, so an empty blob never stands for a protected empty
    // secret.
    EXPECT_FALSE(blob.empty()) << c.label;
    const auto plain = unprotect_for_current_user(blob);
    ASSERT_TRUE(plain) << c.label;
    EXPECT_TRUE(std::ranges::equal(plain->bytes(), c.plain)) << c.label;
  }
}

TEST_F(Secret, BlobHidesThePlaintextAndDiffersEachTime) {
  const Bytes plain = bytes("a rather recognisable secret text");
  const Bytes first = protect(plain);
  const Bytes second = protect(plain);
  EXPECT_NE(first, second);
  // A search without a match returns an empty range, so size 0 means the plaintext does not occur
  // in the blob.
  EXPECT_EQ(std::ranges::search(first, plain).size(), 0u);
}

TEST_F(Secret, KeyIsPrivateToTheUser) {
  protect(bytes("x"));
  EXPECT_EQ(mode_of(key_folder), 0700u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  // Only the key is left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_folder), fs::directory_iterator()), 1);
}

TEST_F(Secret, DamagedTruncatedAndRandomBlobsAreRefused) {
  const Bytes blob = protect(bytes("secret"));
  // One bit is flipped at every position in turn, so no byte of the blob may go unchecked, whether
  // it belongs to the header or to the content.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes damaged = blob;
    damaged[i] ^= 0x01;
    expect_refused(damaged, "bit flipped at " + std::to_string(i));
  }
  // Starts at length 0 and stops one byte short of the full blob, so the empty blob is among the
  // refused ones.
  for (std::size_t length = 0; length < blob.size(); ++length) {
    expect_refused(Bytes(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(length)),
                   "cut to " + std::to_string(length));
  }
  Bytes extended = blob;
  extended.push_back(0);
  expect_refused(extended, "byte appended");

  for (const std::size_t length : {1u, 16u, 33u, 64u, 1000u}) {
    Bytes noise(length);
    platform::random_bytes(noise);
    expect_refused(noise, "random " + std::to_string(length));
    // Random content behind a genuine header.
    std::copy_n(blob.begin(), std::min<std::size_t>(5, length), noise.begin());
    // For length 1 only one header byte is copied, as min(5, 1) is 1; the longer cases get all
    // five and so test what comes after the header.
    expect_refused(noise, "random with header " + std::to_string(length));
  }
}

TEST_F(Secret, BlobOfAnotherKeyIsRefused) {
  const Bytes blob = protect(bytes("secret"));
  // Declared before env, so it is destroyed after it: the variable points back at the fixture's
  // folder before this one is removed.
  platform_test::TempDir other;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", other.path().string());
  // Creates a second key in the other folder. Without it the refusal below could come from a
  // missing key instead of a different one.
  protect(bytes("makes a key of its own"));
  expect_refused(blob, "foreign key");
}

TEST_F(Secret, UnprotectNeverCreatesTheKey) {
  const Bytes blob = protect(bytes("secret"));
  fs::remove_all(key_folder);
  expect_refused(blob, "key gone");
  expect_refused(Bytes(64, 0x5A), "junk");
  // Neither refused call may leave a new folder or key behind; a fresh key could not open the old
  // blob anyway.
  EXPECT_FALSE(fs::exists(key_folder));
}

// Loosens one mode at a time, on the key file or on its folder, and expects both directions to
// fail: the old blob is not opened and no new one is made.
TEST_F(Secret, KeyThatOthersCouldReachIsRefused) {
  const Bytes blob = protect(bytes("secret"));
  const struct {
    const char* label;
    fs::path path;
    mode_t mode;
  } cases[] = {
      {"key readable by group", key_file, 0640},
      {"key readable by all", key_file, 0604},
      {"folder open to group", key_folder, 0770},
      {"folder open to all", key_folder, 0705},
  };
  for (const auto& c : cases) {
    const mode_t original = mode_of(c.path);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    expect_refused(blob, c.label);
    const auto fresh = protect_for_current_user(bytes("other"));
    ASSERT_FALSE(fresh) << c.label;
    EXPECT_EQ(fresh.error(), SecretFailure::ProtectFailed) << c.label;
    // The next case and the final check need the original mode; otherwise a later refusal could be
    // due to an earlier case.
    ASSERT_EQ(::chmod(c.path.c_str(), original), 0);
  }
  // Shows that the key itself survived, so the refusals above came from the modes alone.
  EXPECT_TRUE(unprotect_for_current_user(blob));
}

TEST_F(Secret, KeyOfAnotherOwnerIsRefused) {
  // Only a privileged process may give a file to another owner. Root can also still read the file
  // afterwards, so the refusal has to come from looking at the owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key away";
  const Bytes blob = protect(bytes("secret"));
  ASSERT_EQ(::chown(key_file.c_str(), 65534, 65534), 0);
  expect_refused(blob, "foreign owner");
}

TEST_F(Secret, KeyThatIsALinkOrTheWrongSizeIsRefused) {
  const Bytes blob = protect(bytes("secret"));
  // The link leads to the genuine key, so following it would open the blob; the refusal must come
  // from the link itself.
  fs::rename(key_file, key_folder / "real");
  fs::create_symlink(key_folder / "real", key_file);
  expect_refused(blob, "key is a link");
  fs::remove(key_file);
  // Puts the genuine key back, so that its size is the only thing wrong in the next step.
  fs::rename(key_folder / "real", key_file);

  // One byte less than the 32 that a key file holds.
  fs::resize_file(key_file, 31);
  expect_refused(blob, "short key");
  EXPECT_FALSE(protect_for_current_user(bytes("x")));  // never replaces a key it cannot read
}

TEST_F(Secret, RacingCreatorsAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(key_folder);
    constexpr int threads = 4;
    // Holds the workers until all four have arrived, so that their first calls overlap while no
    // key exists.
    std::latch start(threads);
    std::vector<Bytes> blobs(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        // The vector has its full size before the threads start and each thread writes only its
        // own element, so no lock is needed.
        blobs[static_cast<std::size_t>(t)] =
            protect_for_current_user(bytes("thread " + std::to_string(t))).value_or(Bytes{});
      });
    }
    for (auto& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) {
      // If two threads had used different keys, at least one of these blobs would not open with
      // the key left on disk.
      const auto plain = unprotect_for_current_user(blobs[static_cast<std::size_t>(t)]);
      ASSERT_TRUE(plain) << "round " << round << " thread " << t;
      EXPECT_TRUE(std::ranges::equal(plain->bytes(), bytes("thread " + std::to_string(t))));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(key_folder), fs::directory_iterator()), 1) << "round " << round;
  }
}

// Covers move construction and then move assignment. Only the destinations are examined, not the
// moved-from objects.
TEST(SecretBytes, MovesKeepTheBytes) {
  platform::SecretBytes a(Bytes{1, 2, 3});
  platform::SecretBytes b(std::move(a));
  EXPECT_EQ(b.size(), 3u);
  platform::SecretBytes c;
  c = std::move(b);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.bytes()[2], 3);
}

TEST(SecureWipe, ZeroesTheBuffer) {
  Bytes buffer = bytes("secret");
  platform::secure_wipe(buffer.data(), buffer.size());
  EXPECT_EQ(buffer, Bytes(6, 0));
}

}  // namespace
