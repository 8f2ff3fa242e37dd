#include "sync/sync_marker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::sync {
namespace {

namespace stdfs = std::filesystem;
using testing::write_text;

TEST(SyncMarker, ReadsOnlyAnUnsignedDecimalNumberAndTakesAnythingElseForZero) {
  const testing::TempDir dir;
  const stdfs::path marker = dir.path() / "marker";
  const struct {
    std::string text;
    std::uint64_t value;
  } cases[] = {
      {"42", 42},
      {" 42 \n", 42},
      {"+42", 42},
      {"\u00a042\u2003", 42},  // Unicode white space
      {"18446744073709551615", 18446744073709551615ull},
      {"0", 0},
      {"-42", 0},
      {"4 2", 0},
      {"42x", 0},
      {"x", 0},
      {"", 0},
      {"+", 0},
      {"++4", 0},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(marker, c.text);
    EXPECT_EQ(read_sync_marker(marker), c.value);
  }
  EXPECT_EQ(read_sync_marker(dir.path() / "missing"), 0u);
  EXPECT_EQ(read_sync_marker(dir.path()), 0u);  // a directory does not read
}

TEST(SyncMarker, IsWrittenAsBareDigitsAndAFailedWriteIsIgnored) {
  const testing::TempDir dir;
  const stdfs::path marker = dir.path() / "marker";
  write_text(marker, "123456789 and more");
  write_sync_marker(marker, 512);
  EXPECT_EQ(testing::read_text(marker), "512");
  write_sync_marker(marker, 0);
  EXPECT_EQ(testing::read_text(marker), "0");
  write_sync_marker(dir.path() / "missing" / "marker", 7);  // no throw
  EXPECT_FALSE(stdfs::exists(dir.path() / "missing"));
}

TEST(SyncMarker, ContextHandleGenerationSumsTheTopLevelJsonEntries) {
  const testing::TempDir dir;
  const stdfs::path contexts = dir.path() / "contexts";
  EXPECT_EQ(compute_context_handles_generation(contexts), 0u);  // missing
  stdfs::create_directories(contexts / "nested.json");
  write_text(contexts / "a.json", std::string(300, 'a'));
  write_text(contexts / "b.json", std::string(212, 'b'));
  write_text(contexts / "notes.txt", std::string(1000, 'n'));
  write_text(contexts / "c.JSON", std::string(1000, 'c'));  // the ending is case-sensitive
  write_text(contexts / "nested.json" / "deep.json", std::string(1000, 'd'));
  // A directory entry counts by its own size, as the listing gives it;
  // measure it the same way the system does.
  struct stat info {};
  ASSERT_EQ(::lstat((contexts / "nested.json").c_str(), &info), 0);
  const auto nested = static_cast<std::uint64_t>(info.st_size);
  EXPECT_EQ(compute_context_handles_generation(contexts), 512u + nested);

  stdfs::remove_all(contexts / "nested.json");
  EXPECT_EQ(compute_context_handles_generation(contexts), 512u);

  // The bare name ".json" counts; a link counts by its own size, not its
  // target's; a name that is not UTF-8 does not count.
  write_text(contexts / ".json", "12345");
  stdfs::create_symlink(contexts / "a.json", contexts / "link.json");
  write_text(contexts / "\xff\xfe.json", std::string(999, 'x'));
  const auto link = static_cast<std::uint64_t>((contexts / "a.json").string().size());
  EXPECT_EQ(compute_context_handles_generation(contexts), 512u + 5u + link);
}

TEST(SyncMarker, ArtifactGenerationSumsIdAndCompactPayloadLengths) {
  std::vector<state::AgenticArtifactRecord> artifacts;
  EXPECT_EQ(compute_artifacts_generation(artifacts), 0u);
  state::AgenticArtifactRecord one;
  one.id = std::string(35, 'a');
  one.payload = {{"k", "vv"}};  // {"k":"vv"}: 10 bytes
  state::AgenticArtifactRecord two;
  two.id = std::string(35, 'b');
  two.payload = nlohmann::json::array();
  artifacts = {one, two};
  EXPECT_EQ(compute_artifacts_generation(artifacts), 35u + 10u + 35u + 2u);

  // Text that is not UTF-8 is measured as written (U+FFFD), never thrown on.
  state::AgenticArtifactRecord odd;
  odd.id = "x";
  odd.payload = std::string("\xff");
  EXPECT_EQ(compute_artifacts_generation({odd}), 1u + 5u);
}

}  // namespace
}  // namespace kelvane::sync
