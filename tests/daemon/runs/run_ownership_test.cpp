// Telling the runs of a daemon that has ended from those a live daemon is
// carrying out, and recording the former.
#include "daemon/runs/run_ownership.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "error/error.hpp"
#include "state/run_store.hpp"
#include "support/files.hpp"
#include "support/kelvane_home.hpp"

namespace kelvane::daemon {
namespace {

class RunOwnershipTest : public ::testing::Test {
 protected:
  state::LocalState db() const { return home_.state(); }

  /// The id of a new queued run, linked to a job of its own.
  std::string queue_owned_job() const {
    const auto job = db().runs().create_job("j", "p", "/w");
    const auto run = db().runs().create_run("p", "/w");
    db().runs().link_job_run(job.id, run.id, "queued");
    return run.id;
  }

  /// The status of the job linked to `run_id`.
  std::string owned_job_status(const std::string& run_id) const {
    for (const auto& job : db().runs().list_jobs()) {
      if (job.run_id == run_id) return job.status;
    }
    return "no job";
  }

  testing::KelvaneHome home_;
};

TEST_F(RunOwnershipTest, OnlyRunsThatNoLiveDaemonCarriesOutAreFailed) {
  const RunOwnership alive(db());
  const RunOwnership starting(db());

  const std::string carried = queue_owned_job();
  const std::string abandoned = queue_owned_job();
  const std::string unmarked = queue_owned_job();
  const std::string waiting = queue_owned_job();
  std::optional<OwnedRun> held = alive.claim_next();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->run.id, carried);
  EXPECT_EQ(held->run.status, "running");
  std::optional<OwnedRun> lost = alive.claim_next();
  ASSERT_TRUE(lost);
  // Its mark goes as it would with a process that ended: the lock is let go.
  lost->mark.reset();
  // Claimed by a daemon that marked nothing.
  ASSERT_EQ(db().runs().claim_next_run()->id, unmarked);

  EXPECT_EQ(starting.fail_abandoned_runs(), (std::vector<std::string>{abandoned, unmarked}));

  for (const std::string& id : {abandoned, unmarked}) {
    SCOPED_TRACE(id);
    const auto run = *db().runs().get_run(id);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.error, "the daemon stopped before the run finished");
    EXPECT_EQ(run.output, std::nullopt);
    EXPECT_EQ(owned_job_status(id), "failed");
    const auto events = db().runs().list_run_event_rows_after(id, 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event["kind"], "lifecycle");
    EXPECT_EQ(events.back().event["status"], "failed");
    EXPECT_EQ(events.back().event["error"], "the daemon stopped before the run finished");
  }
  EXPECT_EQ(db().runs().get_run(carried)->status, "running");
  EXPECT_EQ(db().runs().get_run(waiting)->status, "queued");

  // Once its daemon is done with it, nothing of the mark stays behind.
  held->release();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(alive.directory()),
                          std::filesystem::directory_iterator()),
            1);  // claims.lock
}

// A FIFO or a link where the claims lock goes is refused at once, naming
// it, and no run is claimed or failed.
TEST_F(RunOwnershipTest, AClaimsLockThatIsNotARegularFileIsRefusedAtOnce) {
  const RunOwnership ownership(db());
  const std::string queued = queue_owned_job();
  std::filesystem::create_directories(ownership.directory());
  const std::filesystem::path claims = ownership.directory() / "claims.lock";
  for (const auto kind : {testing::NonRegular::Fifo, testing::NonRegular::DanglingLink}) {
    SCOPED_TRACE(testing::name_of(kind));
    testing::make_non_regular(claims, kind);
    for (const bool claiming : {true, false}) {
      try {
        if (claiming) {
          (void)ownership.claim_next();
        } else {
          (void)ownership.fail_abandoned_runs();
        }
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.full_text(), "lock " + claims.string() + ": not a regular file");
      }
    }
    EXPECT_EQ(db().runs().get_run(queued)->status, "queued");
    std::filesystem::remove(claims);
  }
}

}  // namespace
}  // namespace kelvane::daemon
