// End-to-end: `kelvane export` and `kelvane import` between temporary homes.
#include "app/commands/session/state_transfer_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>

#include "fs/read_file.hpp"
#include "state/memory_store.hpp"
#include "support/files.hpp"
#include "support/kelvane_home.hpp"

namespace kelvane::app {
namespace {

using testing::KelvaneHome;
using testing::mask_times;
using testing::write_file;

// Sorted because directory_iterator yields entries in no set order, so two directories holding the
// same files could otherwise compare unequal. A missing directory throws here, which fails the
// calling test instead of passing as an empty list.
std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateTransferCommand, ExportThenImportIntoAFreshHomeGivesTheSameListings) {
  KelvaneHome source;
  const std::filesystem::path repo = source.path() / "shop";
  // The recipe line needs its tab to be a valid Makefile rule.
  write_file(repo, "Makefile", "test:\n\ttrue\n");
  ASSERT_EQ(source.kelvane({"learn"}, repo).exit_code, 0);
  ASSERT_EQ(source.kelvane({"memory", "remember", "user", "likes tabs"}).exit_code, 0);
  ASSERT_EQ(source.kelvane({"memory", "remember", "memory", "make test runs everything"}).exit_code, 0);

  const testing::BinaryResult exported = source.kelvane({"export"});
  const std::filesystem::path default_file = source.data_dir() / "kelvane-state-export.json";
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(exported.out, "Exported state to " + default_file.string() + "\n");
  const std::string text = fs::read_file(default_file);
  // Pins the exact layout: two-space indent, "artifacts" before "memories", "content" first within
  // an entry, and an empty list written as [] on one line.
  EXPECT_TRUE(text.starts_with("{\n  \"artifacts\": [],\n  \"memories\": [\n    {\n      \"content\": "));
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(nlohmann::json::parse(text)["memories"].size(), 2u);

  // Exporting again replaces the file; --output picks another place.
  ASSERT_EQ(source.kelvane({"memory", "forget", "user", "tabs"}).exit_code, 0);
  // Written after the forget, so this file holds one memory while the default file still holds the
  // two from the first export. The count going from 2 to 1 below therefore shows that the default
  // file was replaced.
  const std::filesystem::path chosen = source.path() / "backup.json";
  EXPECT_EQ(source.kelvane({"export", "--output", chosen.string()}).out,
            "Exported state to " + chosen.string() + "\n");
  ASSERT_EQ(source.kelvane({"export"}).exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(fs::read_file(default_file))["memories"].size(), 1u);

  KelvaneHome target;
  const testing::BinaryResult imported = target.kelvane({"import", chosen.string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out, "Imported state from " + chosen.string() + "\n");
  // Comparing with the live source works only because nothing changes the source after backup.json
  // was written. A new step that touches its memories has to come before that export.
  EXPECT_EQ(target.kelvane({"memory", "list"}).out, source.kelvane({"memory", "list"}).out);
  // Compares names only. A stored profile is named after its id, so equal names mean the ids
  // survived the transfer.
  EXPECT_EQ(file_names(target.data_dir() / "repo-profiles"), file_names(source.data_dir() / "repo-profiles"));

  // Importing the same file again changes nothing.
  ASSERT_EQ(target.kelvane({"import", chosen.string()}).exit_code, 0);
  // A second import that appended its entries would list the remaining memory twice.
  EXPECT_EQ(target.kelvane({"memory", "list"}).out, source.kelvane({"memory", "list"}).out);
}

// An import kept imported memory within the built-in budgets even where
// config.toml raised them: between two installs with the same raised budgets
// most entries were dropped while the import still reported success.
TEST(StateTransferCommand, ImportKeepsMemoryWithinTheTargetsConfiguredBudgets) {
  // Both limits are far above what the test writes, so in a home with this config no entry has to
  // be dropped for space.
  const std::string raised = "memory_user_char_limit = 100000\nmemory_agent_char_limit = 100000\n";
  KelvaneHome source;
  source.write_config(raised);
  {
    // Some 3 000 characters per target, past both built-in budgets.
    const state::LocalState state = source.state();
    // The numbers 0 to 149 have one digit 10 times, two digits 90 times and three digits 50 times.
    // With the 17-character user prefix that makes 10*18 + 90*19 + 50*20 = 2890 characters. The
    // agent prefix is one character longer, giving 3040.
    for (int i = 0; i < 150; ++i) {
      // The store is called directly, so the limit is passed by hand and matches the value in the
      // config above.
      state.memory().add_memory("user", "user fact number " + std::to_string(i), 100000);
      state.memory().add_memory("memory", "agent note number " + std::to_string(i), 100000);
    }
  }
  // The block above has ended, so this process's own handle on the state is gone before the binary
  // opens the same database.
  ASSERT_EQ(source.kelvane({"export"}).exit_code, 0);
  const std::string file = (source.data_dir() / "kelvane-state-export.json").string();
  const std::string listing = source.kelvane({"memory"}).out;

  KelvaneHome same_budgets;
  same_budgets.write_config(raised);
  const testing::BinaryResult imported = same_budgets.kelvane({"import", file});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out, "Imported state from " + file + "\n");
  // The listings are compared without masking times, so the entries must arrive complete and with
  // the times they had in the source.
  EXPECT_EQ(same_budgets.kelvane({"memory"}).out, listing);

  // A target with the built-in budgets keeps only what fits in them.
  KelvaneHome built_in;
  // Dropping entries that do not fit is not an error: the import still exits with 0.
  ASSERT_EQ(built_in.kelvane({"import", file}).exit_code, 0);
  const state::LocalState kept = built_in.state();
  // The names are plain C strings here, hence the conversion to std::string in the call below.
  // 1500 and 2500 are the built-in limits, which the 2890 and 3040 characters written above both
  // exceed.
  for (const auto& [target, budget] : {std::pair{"user", 1500u}, std::pair{"memory", 2500u}}) {
    SCOPED_TRACE(target);
    std::uint64_t chars = 0;
    for (const state::MemoryEntry& e : kept.memory().list_memory(std::string(target)))
      chars += e.content.size();
    EXPECT_LE(chars, budget);
    // The lower bound catches an import that keeps too little, or nothing at all. The longest
    // entries are 20 and 21 characters, so a store filled until the next entry no longer fits
    // stays less than 30 short. For "user" the total must lie between 1471 and 1500.
    EXPECT_GT(chars, budget - 30);
  }
}

TEST(StateTransferCommand, BadImportFilesFailAndChangeNothing) {
  KelvaneHome home;
  ASSERT_EQ(home.kelvane({"memory", "remember", "user", "likes tabs"}).exit_code, 0);
  const std::string before = home.kelvane({"memory"}).out;
  // Cut off inside the array, so the file reads fine and fails only when parsed.
  write_file(home.path(), "broken.json", R"({"memories": [)");
  // A lone 0xE9 byte is é in Latin-1 but not valid UTF-8. The JSON around it is well formed, and
  // the expected error comes from the reading step, before any parsing.
  write_file(home.path(), "latin1.json", "{\"memories\": [{\"content\": \"caf\xe9\"}]}");
  // 200 opening and 200 closing brackets balance, so this is valid JSON that can fail only for its
  // nesting depth.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  write_file(home.path(), "deep.json", deep);
  struct Case {
    std::string file;
    std::string err;
  };
  // Each text is searched for as a substring. For broken.json it stops after "Caused by: ", which
  // leaves the parser's own wording open.
  const Case cases[] = {
      {"missing.json", "Details: read import file " + (home.path() / "missing.json").string() +
                           "\nCaused by: No such file or directory"},
      {"broken.json", "Details: parse state import file\nCaused by: "},
      {"latin1.json", "Details: read import file " + (home.path() / "latin1.json").string()},
      {"deep.json", "Details: parse state import file\nCaused by: recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const testing::BinaryResult r = home.kelvane({"import", (home.path() / c.file).string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The cases share one home, so this single comparison covers them together: one entry let in by
  // one of the files would change the listing.
  EXPECT_EQ(home.kelvane({"memory"}).out, before);
}

TEST(StateTransferCommand, ExportTargetsThatAreNotPlainFiles) {
  KelvaneHome home;
  // The directory "out" is not created first, and the export is expected to fail instead of making
  // it.
  const std::filesystem::path target = home.path() / "out" / "state.json";
  const testing::BinaryResult missing_dir = home.kelvane({"export", "--output", target.string()});
  EXPECT_EQ(missing_dir.exit_code, 1);
  EXPECT_EQ(missing_dir.out, "");
  EXPECT_NE(missing_dir.err.find("Details: write export to " + target.string()), std::string::npos)
      << missing_dir.err;

  // A device is written in place, never replaced.
  const testing::BinaryResult full = home.kelvane({"export", "--output", "/dev/full"});
  // On Linux, writes to /dev/full fail with "no space left on device", which gives a write error
  // without filling a real disk.
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("Details: write export to /dev/full"), std::string::npos) << full.err;
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

  // A link is written through and stays a link.
  write_file(home.path(), "real.json", "old");
  std::filesystem::create_symlink(home.path() / "real.json", home.path() / "link.json");
  ASSERT_EQ(home.kelvane({"export", "--output", (home.path() / "link.json").string()}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(home.path() / "link.json"));
  // The old text "old" is gone from the file behind the link, so the export went through the link
  // and did not just leave it alone.
  EXPECT_TRUE(fs::read_file(home.path() / "real.json").starts_with("{\n  \"artifacts\""));
}

TEST(StateTransferCommand, ExportNeverOverwritesTheStateDatabase) {
  KelvaneHome home;
  ASSERT_EQ(home.kelvane({"memory", "remember", "user", "likes tabs"}).exit_code, 0);
  const std::string listing = home.kelvane({"memory"}).out;
  const std::filesystem::path db = home.paths().state_db_path;
  // The symbolic link resolves to the database path, but the hard link has no target to resolve.
  // Recognising the latter takes a comparison of file identity, not of path names.
  std::filesystem::create_symlink(db, home.path() / "db-link");
  std::filesystem::create_hard_link(db, home.path() / "db-hard");
  struct Case {
    std::filesystem::path target;
    std::string err;
  };
  // The fourth entry leaves the data directory through ".." and comes back in, so it names the
  // database with a different spelling. The last two are the files SQLite keeps beside a database
  // in write-ahead-log mode.
  const Case cases[] = {
      {db, "is the state database"},
      {home.path() / "db-link", "is the state database"},
      {home.path() / "db-hard", "is the state database"},
      {home.data_dir() / ".." / home.data_dir().filename() / "state.sqlite", "is the state database"},
      {db.string() + "-wal", "is the state database's write-ahead log"},
      {db.string() + "-shm", "is the state database's shared-memory file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const testing::BinaryResult r = home.kelvane({"export", "--output", c.target.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The message repeats the path as it was typed, not the file it resolves to, so a user who
    // passed a link sees the link's name.
    EXPECT_NE(r.err.find("Details: write export to " + c.target.string() +
                         "\nCaused by: " + c.target.string() + " " + c.err + "\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(home.path() / "db-link"));
  // An export begins with "{", so finding that at the start of the log would mean it had been
  // overwritten.
  EXPECT_FALSE(testing::read_text(db.string() + "-wal").starts_with("{"));
  // Reading the memory back shows the database still opens and holds its content after the six
  // attempts.
  EXPECT_EQ(home.kelvane({"memory"}).out, listing);
}

TEST(StateTransferCommand, ImportReadsOnlyRegularFiles) {
  KelvaneHome home;
  // Without the refusal these would read until memory runs out, or wait
  // for a writer forever.
  const std::filesystem::path fifo = home.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both elements must have the same type for the list to be deduced, hence the explicit path.
  // Nothing ever writes to the fifo, so the loop finishes only if the import turns it down without
  // waiting for data.
  for (const std::filesystem::path& input : {std::filesystem::path("/dev/zero"), fifo}) {
    SCOPED_TRACE(input);
    const testing::BinaryResult r = home.kelvane({"import", input.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Details: read import file " + input.string() + "\nCaused by: " + input.string() +
                         " is not a regular file\n"),
              std::string::npos)
        << r.err;
  }
  // A link to a regular file is read through.
  write_file(home.path(), "real.json", R"({"memories": [{"content": "likes tabs", "target": "user"}]})");
  std::filesystem::create_symlink(home.path() / "real.json", home.path() / "link.json");
  const testing::BinaryResult linked = home.kelvane({"import", (home.path() / "link.json").string()});
  EXPECT_EQ(linked.exit_code, 0) << linked.err;
  // The imported entry carries no time of its own, so the listed one is not predictable and has to
  // be masked.
  EXPECT_EQ(mask_times(home.kelvane({"memory"}).out), "T  user  likes tabs\n");
}

TEST(StateTransferCommand, ImportedRepositoryProfilesThatDoNotReadAsProfilesAreNeverStored) {
  KelvaneHome source;
  const std::filesystem::path repo = source.path() / "shop";
  write_file(repo, "Makefile", "test:\n\ttrue\n");
  ASSERT_EQ(source.kelvane({"learn"}, repo).exit_code, 0);
  const std::filesystem::path file = source.path() / "export.json";
  ASSERT_EQ(source.kelvane({"export", "--output", file.string()}).exit_code, 0);
  const nlohmann::json profile = nlohmann::json::parse(fs::read_file(file))["repo_profiles"].at(0);

  // Keeps the real id but loses a field of its content, so the refusal must come from looking
  // inside the profile and not just at the entry around it.
  nlohmann::json broken = profile;
  broken["content"].erase("version");
  nlohmann::json copy = profile;
  // The content stays valid and only the id changes, so this one is stored under its own file
  // name, copy.json.
  copy["id"] = "copy";
  // The valid profile comes last, after two refused ones, so it is stored only if a refusal skips
  // that entry and the import carries on. The nested braces build an object with id "list" whose
  // content is the array [1] where a profile has an object.
  const nlohmann::json document = {
      {"repo_profiles", {broken, {{"id", "list"}, {"content", {1}}}, copy}},
  };
  write_file(source.path(), "import.json", document.dump());

  KelvaneHome target;
  const testing::BinaryResult imported = target.kelvane({"import", (source.path() / "import.json").string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  // Refusals are reported on standard output and do not change the exit code.
  EXPECT_NE(imported.out.find("skipping repo profile import: not a repository profile id=" +
                              profile["id"].get<std::string>()),
            std::string::npos)
      << imported.out;
  EXPECT_NE(imported.out.find("skipping repo profile import: not a repository profile id=list"),
            std::string::npos)
      << imported.out;
  EXPECT_EQ(file_names(target.data_dir() / "repo-profiles"), std::vector<std::string>{"copy.json"});
  // The repository whose profile was refused is learned afresh.
  const testing::BinaryResult learned = target.kelvane({"learn"}, repo);
  EXPECT_EQ(learned.exit_code, 0) << learned.out << learned.err;
}

// An imported profile brought commands marked as approved by the user,
// which `learn --refresh` then kept: approvals are given here, not
// imported.
TEST(StateTransferCommand, AnImportedProfilesCommandsComeInUnapproved) {
  KelvaneHome source;
  const std::filesystem::path repo = source.path() / "shop";
  write_file(repo, "Makefile", "test:\n\ttrue\n");
  ASSERT_EQ(source.kelvane({"learn"}, repo).exit_code, 0);
  const std::filesystem::path file = source.path() / "export.json";
  ASSERT_EQ(source.kelvane({"export", "--output", file.string()}).exit_code, 0);
  nlohmann::json document = nlohmann::json::parse(fs::read_file(file));
  nlohmann::json& commands = document["repo_profiles"].at(0)["content"]["workflow_commands"];
  ASSERT_FALSE(commands.empty());
  // Copied from a detected command so that it has the fields a valid one needs. Its new command
  // line appears nowhere in the Makefile, so detection cannot produce it again.
  nlohmann::json extra = commands.at(0);
  extra["name"] = "extra";
  extra["command"] = "echo extra > extra.txt";
  commands.push_back(extra);
  // The references point into the document, so the flags set here are part of what is dumped to
  // import.json.
  for (nlohmann::json& command : commands) command["user_approved"] = true;
  write_file(source.path(), "import.json", document.dump());

  KelvaneHome target;
  ASSERT_EQ(target.kelvane({"import", (source.path() / "import.json").string()}).exit_code, 0);
  const std::string id = document["repo_profiles"].at(0)["id"];
  const nlohmann::json stored =
      nlohmann::json::parse(fs::read_file(target.data_dir() / "repo-profiles" / (id + ".json")));
  // Both commands are kept. Importing takes away the approval, not the command.
  ASSERT_EQ(stored["workflow_commands"].size(), 2u);
  for (const nlohmann::json& command : stored["workflow_commands"]) {
    EXPECT_EQ(command["user_approved"], false) << command;
  }

  // Refreshed, the profile keeps only what it detects.
  ASSERT_EQ(target.kelvane({"learn", "--refresh"}, repo).exit_code, 0);
  const std::string refreshed = fs::read_file(target.data_dir() / "repo-profiles" / (id + ".json"));
  // Had the approval survived the import, the refresh would have kept the extra command, so its
  // absence shows the effect of the cleared flag.
  EXPECT_EQ(refreshed.find("echo extra"), std::string::npos) << refreshed;
}

// An imported profile's commands are suggestions: `verify` runs none of
// them, `learn` shows them as such, and once `learn --refresh` detected a
// command from the local files, that one runs.
TEST(StateTransferCommand, AnImportedProfilesCommandsAreSuggestionsThatVerifyDoesNotRun) {
  KelvaneHome source;
  const std::filesystem::path repo = source.path() / "shop";
  // The local command writes local.txt and the imported one imported.txt, so the files found in
  // the repository tell which of them ran.
  write_file(repo, "Makefile", "test:\n\techo local > local.txt\n");
  ASSERT_EQ(source.kelvane({"learn"}, repo).exit_code, 0);
  const std::filesystem::path file = source.path() / "export.json";
  ASSERT_EQ(source.kelvane({"export", "--output", file.string()}).exit_code, 0);
  nlohmann::json document = nlohmann::json::parse(fs::read_file(file));
  nlohmann::json& commands = document["repo_profiles"].at(0)["content"]["workflow_commands"];
  ASSERT_EQ(commands.size(), 1u);
  // Only the exported copy changes; the Makefile still has the local command, which the refresh
  // below detects.
  commands.at(0)["command"] = "echo imported > imported.txt";
  write_file(source.path(), "import.json", document.dump());

  KelvaneHome target;
  ASSERT_EQ(target.kelvane({"import", (source.path() / "import.json").string()}).exit_code, 0);
  const std::string id = document["repo_profiles"].at(0)["id"];
  const nlohmann::json stored =
      nlohmann::json::parse(fs::read_file(target.data_dir() / "repo-profiles" / (id + ".json")));
  // The original source stays readable behind the "imported: " prefix.
  EXPECT_EQ(stored["workflow_commands"].at(0)["source"], "imported: Makefile");

  // Without --refresh, `learn` shows the stored profile, so the imported command appears here even
  // though the Makefile says something else.
  const testing::BinaryResult shown = target.kelvane({"learn"}, repo);
  EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("echo imported > imported.txt (imported suggestion, not approved here)"),
            std::string::npos)
      << shown.out;
  const testing::BinaryResult refused = target.kelvane({"verify"}, repo);
  EXPECT_NE(refused.out.find("No verification commands found."), std::string::npos) << refused.out;
  EXPECT_FALSE(std::filesystem::exists(repo / "imported.txt"));

  // Detection replaces the imported suggestion with the command from the local Makefile, which is
  // what makes `verify` run something afterwards.
  ASSERT_EQ(target.kelvane({"learn", "--refresh"}, repo).exit_code, 0);
  const testing::BinaryResult verified = target.kelvane({"verify"}, repo);
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_TRUE(std::filesystem::exists(repo / "local.txt")) << verified.out;
  EXPECT_FALSE(std::filesystem::exists(repo / "imported.txt"));
}

TEST(StateTransferCommand, DefaultTargetIsBesideTheDatabase) {
  config::AppPaths paths;
  paths.state_db_path = "/data/kelvane/state.sqlite";
  // Only paths are computed here, so /data/kelvane need not exist.
  EXPECT_EQ(export_target(paths, std::nullopt), "/data/kelvane/kelvane-state-export.json");
  // A path given by the user is returned as it is, relative or not, and is not moved beside the
  // database.
  EXPECT_EQ(export_target(paths, std::filesystem::path("x.json")), "x.json");
  // A bare file name has an empty parent path, so the result must be a bare name too, with no
  // leading slash that would point at the root directory.
  paths.state_db_path = "state.sqlite";
  EXPECT_EQ(export_target(paths, std::nullopt), "kelvane-state-export.json");
}

}  // namespace
}  // namespace kelvane::app
