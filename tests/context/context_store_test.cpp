/*
 * Runs the handle store against real files in a temporary directory: creating, loading, listing,
 * deleting and sweeping handles. Each test gets its own session directory and workspace from the
 * fixture, whose helpers make handles either without a source or over a workspace file with its
 * modification time recorded. Staleness is then brought about by changing that file's time, and
 * the results are checked both through the store and by looking at the files it leaves. Handle
 * files are also written, renamed or replaced directly to show how the store treats a directory it
 * did not fill itself.
 */
#include "context/context_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "error/error.hpp"
#include "ids/ids.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::context {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::error_of;
using kelvane::testing::read_text;
using kelvane::testing::write_text;

// Counts entries of whatever type, directories and links included, and throws if the directory
// does not exist.
std::size_t file_count(const stdfs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

// The members are initialised in the order they are declared, and each uses the one before it: the
// paths come from tmp_, and the store takes workspace_. Destruction runs the other way, so the
// temporary directory outlives the store.
class ContextStoreTest : public ::testing::Test {
 protected:
  ContextStoreTest()
      : workspace_(tmp_.path() / "workspace"),
        store_(ContextStore::for_session(tmp_.path() / "session", workspace_)) {
    // Just the workspace is created here. The store's directory must stay absent until a handle is
    // created, which the test for a missing directory relies on.
    stdfs::create_directories(workspace_);
  }

  const ContextStore& store() const { return store_; }
  const stdfs::path& workspace() const { return workspace_; }

  // Records no source file, so a handle made here has nothing to become stale against.
  ContextHandleMetadata create(std::string label, nlohmann::json payload,
                               ContextHandleKind kind = ContextHandleKind::File) const {
    NewContextHandle h;
    h.kind = kind;
    h.label = std::move(label);
    h.payload = std::move(payload);
    return store_.create_handle(std::move(h));
  }

  // A handle over workspace file `name`, its time recorded as the creator
  // would: resolved against the workspace, not the process's directory.
  ContextHandleMetadata create_from_source(const std::string& name, const std::string& text) const {
    // The file has to exist before its modification time is read below.
    write_text(workspace_ / name, text);
    NewContextHandle h;
    h.label = name;
    h.payload = text;
    h.source_path = name;
    h.source_modified_at = source_modified_time(workspace_, name);
    EXPECT_TRUE(h.source_modified_at.has_value());
    return store_.create_handle(std::move(h));
  }

  // Shifts the time relative to the present one, so a test can make a file look changed without
  // sleeping or rewriting it.
  void move_mtime(const std::string& name, std::chrono::milliseconds by) const {
    const stdfs::path p = workspace_ / name;
    stdfs::last_write_time(p, stdfs::last_write_time(p) + by);
  }

 private:
  testing::TempDir tmp_;
  stdfs::path workspace_;
  ContextStore store_;
};

TEST_F(ContextStoreTest, CreateStoresOneFileAndFillsTheMetadata) {
  const ContextHandleMetadata m = create("pair", nlohmann::json::parse(R"({"b":1,"a":"x"})"));
  EXPECT_TRUE(ids::has_id_form(m.id, "ctx_"));
  EXPECT_EQ(m.byte_size, 15u);
  EXPECT_EQ(m.content_hash, "362950db16a6444f");
  EXPECT_EQ(m.label, "pair");
  // Bounds the creation time loosely, since its exact value depends on the clock.
  EXPECT_LE(time::now_utc() - m.created_at, std::chrono::minutes(1));
  const stdfs::path file = store().dir() / (m.id + ".json");
  const std::string text = read_text(file);
  // The stored file is exactly the pretty form of the returned metadata and the payload, so the
  // returned value can stand for what is on disk.
  EXPECT_EQ(text, to_pretty_json(ContextHandle{m, nlohmann::json::parse(R"({"a":"x","b":1})")}));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(store().load_handle(m.id).metadata, m);
}

TEST_F(ContextStoreTest, SameContentReturnsTheFirstHandle) {
  const ContextHandleMetadata first = create("first", nlohmann::json::parse(R"({"a":1,"b":[2]})"));
  NewContextHandle again;
  again.kind = ContextHandleKind::GitDiff;
  again.label = "second";
  again.payload = nlohmann::json::parse(R"({"b":[2],"a":1})");  // other member order, same content
  again.parent_handle_ids = {"ctx_x"};
  again.source_path = "elsewhere";
  // The payload alone decides whether a handle is new: the kind, label, parent and source given
  // here are dropped and the first handle's metadata comes back. Tests that need separate handles
  // must therefore use different payloads.
  EXPECT_EQ(store().create_handle(std::move(again)), first);
  EXPECT_EQ(file_count(store().dir()), 1u);
  EXPECT_NE(create("other", "different").id, first.id);
}

TEST_F(ContextStoreTest, MissingDirectoryListsNothing) {
  EXPECT_FALSE(stdfs::exists(store().dir()));
  EXPECT_TRUE(store().list_handles().empty());
  EXPECT_EQ(store().total_bytes(), 0u);
  EXPECT_EQ(store().gc_stale_handles(), 0u);
  EXPECT_NO_THROW(store().delete_handle("ctx_nothing"));
}

TEST_F(ContextStoreTest, ListingIsOldestFirstAndPassesOverWhatIsNotAHandle) {
  const ContextHandleMetadata a = create("a", "one");
  const ContextHandleMetadata b = create("b", "two!");
  // A copy under another name is still listed.
  write_text(store().dir() / "renamed.json", read_text(store().dir() / (a.id + ".json")));
  write_text(store().dir() / "broken.json", "{\"metadata\": {");
  write_text(store().dir() / "foreign.txt", "hello");
  // The name ends in .json, but a directory is not a handle file.
  stdfs::create_directories(store().dir() / "subdir.json");
  // The link leads to a valid handle; if links were followed, b would be listed twice and the
  // count below would be four.
  stdfs::create_symlink(store().dir() / (b.id + ".json"), store().dir() / "link.json");

  // Rewrite b as the oldest.
  ContextHandle old_b = store().load_handle(b.id);
  // b was created after a, so moving it back an hour reverses their order and shows that the
  // recorded time decides, not the order of creation.
  old_b.metadata.created_at -= std::chrono::hours(1);
  write_text(store().dir() / (b.id + ".json"), to_pretty_json(old_b));

  const std::vector<ContextHandleMetadata> listed = store().list_handles();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, b.id);
  EXPECT_EQ(listed[1].id, a.id);
  EXPECT_EQ(listed[2].id, a.id);
  // The copy of a adds to the total as well, because the sum goes by files and not by distinct
  // ids.
  EXPECT_EQ(store().total_bytes(), a.byte_size * 2 + b.byte_size);
}

TEST_F(ContextStoreTest, IdsThatAreNotPlainFileNamesAreRefusedBeforeAnyFileIsTouched) {
  // This is the file that "../outside" would name once .json is added; it must still be there
  // after the delete attempts.
  write_text(store().dir().parent_path() / "outside.json", "{}");
  // The last id is built with an explicit length of 5 to keep its embedded zero byte. Built from
  // the bare literal it would end at "ctx", which is a plain file name.
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "../outside", "a/b", std::string("ctx\0x", 5)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of([&] { store().load_handle(id); }).full_text().rfind("invalid context handle id `", 0),
              0u);
    EXPECT_EQ(
        error_of([&] { store().delete_handle(id); }).full_text().rfind("invalid context handle id `", 0), 0u);
  }
  EXPECT_TRUE(stdfs::exists(store().dir().parent_path() / "outside.json"));
  EXPECT_EQ(error_of([&] { store().load_handle("../outside"); }).full_text(),
            "invalid context handle id `../outside`");
}

TEST_F(ContextStoreTest, LoadErrorsNameTheFile) {
  const stdfs::path missing = store().dir() / "ctx_missing.json";
  EXPECT_EQ(error_of([&] { store().load_handle("ctx_missing"); }).full_text(),
            "read " + missing.string() + ": No such file or directory");
  // This is valid JSON whose metadata lacks kind, so the file is read and the failure comes from
  // the parse step, with the path in front of the reader's message.
  write_text(store().dir() / "ctx_bad.json", R"({"metadata":{"id":"ctx_bad"},"payload":1})");
  const std::string chain = error_of([&] { store().load_handle("ctx_bad"); }).full_text();
  EXPECT_EQ(chain.rfind("parse " + (store().dir() / "ctx_bad.json").string() + ": missing field `kind`", 0),
            0u)
      << chain;
}

TEST_F(ContextStoreTest, SourceTimesAreResolvedAgainstTheWorkspace) {
  const ContextHandleMetadata m = create_from_source("notes.md", "v1");
  EXPECT_FALSE(store().load_handle(m.id).is_stale(workspace()));
  EXPECT_EQ(store().load_handle(m.id).metadata.label, "notes.md");

  // A store that resolved against another directory would not find the file
  // and call every such handle fresh.
  move_mtime("notes.md", std::chrono::seconds(5));
  // The mark is added to the label of the loaded copy. Writing it back would store a state that is
  // meant to be worked out afresh on each load.
  EXPECT_EQ(store().load_handle(m.id).metadata.label, "notes.md [stale]");
  EXPECT_EQ(read_text(store().dir() / (m.id + ".json")).find("[stale]"), std::string::npos)
      << "file unchanged";
}

TEST_F(ContextStoreTest, StalenessIsByWholeSecond) {
  struct Case {
    const char* name;
    std::chrono::milliseconds move;
    bool stale;
  };
  // A move of three whole seconds changes the second whatever fraction the file's time has; a move
  // of less than a second might or might not.
  const Case cases[] = {
      {"unchanged", std::chrono::milliseconds(0), false},
      {"another second forwards", std::chrono::milliseconds(3000), true},
      {"another second backwards", std::chrono::milliseconds(-3000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name makes each payload different. With equal text the store would return the first
    // case's handle, whose recorded time belongs to an earlier state of the file.
    const ContextHandleMetadata m = create_from_source("f.txt", std::string("text for ") + c.name);
    move_mtime("f.txt", c.move);
    EXPECT_EQ(store().load_handle(m.id).is_stale(workspace()), c.stale);
  }
  ContextHandle same_second;
  same_second.metadata.source_path = (workspace() / "f.txt").string();  // absolute paths work too
  const auto mtime = source_modified_time(workspace(), "f.txt");
  // Keeps the file's second and sets the fraction to .999: a file time of 10.250 gives a recorded
  // 10.999, and both count as second 10.
  same_second.metadata.source_modified_at =
      std::chrono::floor<std::chrono::seconds>(*mtime) + std::chrono::milliseconds(999);
  EXPECT_FALSE(same_second.is_stale()) << "changes within the same second are not seen";
}

TEST_F(ContextStoreTest, SweepDeletesOnlyStaleHandles) {
  const ContextHandleMetadata fresh = create_from_source("keep.txt", "keep");
  const ContextHandleMetadata stale = create_from_source("change.txt", "change");
  const ContextHandleMetadata gone = create_from_source("gone.txt", "gone");
  const ContextHandleMetadata plain = create("no source", "plain");
  move_mtime("change.txt", std::chrono::seconds(10));
  // A source that no longer exists does not make its handle stale, so the sweep below counts one
  // handle, not two.
  stdfs::remove(workspace() / "gone.txt");

  EXPECT_EQ(store().gc_stale_handles(), 1u);
  EXPECT_FALSE(stdfs::exists(store().dir() / (stale.id + ".json")));
  for (const auto& id : {fresh.id, gone.id, plain.id})
    EXPECT_TRUE(stdfs::exists(store().dir() / (id + ".json")));
  EXPECT_EQ(store().gc_stale_handles(), 0u);
}

TEST_F(ContextStoreTest, SweepStopsAtAHandleFileNotNamedAfterItsId) {
  const ContextHandleMetadata m = create("a", "payload");
  stdfs::rename(store().dir() / (m.id + ".json"), store().dir() / "other.json");
  // The sweep goes from a listed handle back to a file named after its id. Listing accepts the
  // renamed file, so the lookup fails, and the error ends the sweep instead of being passed over.
  EXPECT_EQ(error_of([&] { store().gc_stale_handles(); }).full_text(),
            "read " + (store().dir() / (m.id + ".json")).string() + ": No such file or directory");
}

TEST_F(ContextStoreTest, DirectoryThatCannotBeCreated) {
  // A regular file at the directory's path makes creating it fail. The check stops after the path
  // because the reason that follows comes from the system.
  write_text(store().dir(), "a file in the way");
  const std::string chain = error_of([&] { create("x", 1); }).full_text();
  EXPECT_EQ(chain.rfind("create " + store().dir().string() + ": ", 0), 0u) << chain;
}

}  // namespace
}  // namespace kelvane::context
