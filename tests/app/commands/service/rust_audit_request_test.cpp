// The request bodies of the hosted Rust services: option checks and the
// body's members, built without a repository.

#include "app/commands/service/rust_audit_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "json/nlohmann_bridge.hpp"
#include "support/errors.hpp"

namespace kelvane::app {
namespace {

// Blanks are cut off before matching, so "  small_only\t" comes back as small_only, while letter
// case is kept and AUTO is refused. A value with nothing left after trimming gets its own message
// instead of the list of choices.
TEST(RustChoice, TrimsAndAcceptsOnlyTheExactNames) {
  struct Case {
    const char* name;
    const char* value;
    // nullopt marks a row that must fail, and only then is `error` compared.
    std::optional<std::string> accepted;
    std::string error;
  };
  const Case cases[] = {
      {"plain", "auto", "auto", ""},
      {"blanks around", "  small_only\t", "small_only", ""},
      {"upper case", "AUTO", std::nullopt,
       "--model-policy must be one of auto, small_only, large_review; got 'AUTO'"},
      {"blank", " \t ", std::nullopt, "--model-policy must not be empty"},
      {"empty", "", std::nullopt, "--model-policy must not be empty"},
      {"trimmed in the message", " nope ", std::nullopt,
       "--model-policy must be one of auto, small_only, large_review; got 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_EQ(normalized_rust_choice("--model-policy", c.value, kModelPolicies), *c.accepted);
    } else {
      // The whole message is compared, so the flag name, the order of the allowed names and the
      // trimmed value in quotes are all fixed by this test.
      EXPECT_EQ(testing::error_of([&] {
                  normalized_rust_choice("--model-policy", c.value, kModelPolicies);
                }).full_text(),
                c.error);
    }
  }
}

// An empty list and a list of blanks are different inputs: {} stands for the default cargo_check,
// while {"", "  "} names nothing usable and is an error. Duplicates are not merged, and the result
// is not sorted into the order used in the message.
TEST(RustChecks, KeepGivenOrderAndRepeatsAndRefuseUnknownNames) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
    // Stays {} in rows that expect an error, where it is not read.
    std::vector<std::string> kept;
    std::string error;
  };
  const Case cases[] = {
      {"none given", {}, {"cargo_check"}, ""},
      {"blanks and an empty entry skipped", {" clippy ", "", "fmt"}, {"clippy", "fmt"}, ""},
      {"repeats kept", {"fmt", "fmt"}, {"fmt", "fmt"}, ""},
      {"all four",
       {"cargo_test", "clippy", "cargo_check", "fmt"},
       {"cargo_test", "clippy", "cargo_check", "fmt"},
       ""},
      {"letter case counts",
       {"fmt", " Clippy "},
       {},
       "unsupported Rust check 'Clippy'; allowed checks are fmt, cargo_check, cargo_test, clippy"},
      {"only blanks", {"", "  "}, {}, "--checks did not include any non-empty Rust check names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `error` selects the success branch, so a row that expects a failure has to carry
    // its message.
    if (c.error.empty()) {
      EXPECT_EQ(normalized_rust_checks(c.given), c.kept);
    } else {
      EXPECT_EQ(testing::error_of([&] { normalized_rust_checks(c.given); }).full_text(), c.error);
    }
  }
}

using AuditArgsEdit = void (*)(cli::RustAuditCliArgs&);
using CiArgsEdit = void (*)(cli::RustCiDiagnoseCliArgs&);

/// The parser's defaults with `edit` applied.
cli::RustAuditCliArgs audit_args(AuditArgsEdit edit) {
  cli::RustAuditCliArgs args;
  // The edit types are plain function pointers, so only lambdas without captures can be passed; an
  // edit cannot refer to locals of the test around it.
  edit(args);
  return args;
}
cli::RustCiDiagnoseCliArgs ci_args(CiArgsEdit edit) {
  cli::RustCiDiagnoseCliArgs args;
  edit(args);
  return args;
}

// Each row but the last sets several bad options at once and expects the message of just one.
// Together they fix the order: checks, model policy, node trust, cargo cache. Reordering the
// validation changes which message a user sees first.
TEST(RustAuditOptions, TheFirstBadOptionIsReportedInOrder) {
  struct Case {
    const char* name;
    AuditArgsEdit edit;
    std::string error;
  };
  const Case cases[] = {
      {"checks before policies",
       [](cli::RustAuditCliArgs& a) {
         // All three values here are bad, yet only miri is reported.
         a.checks = {"miri"};
         a.model_policy = "x";
         a.cargo_cache_policy = "y";
       },
       "unsupported Rust check 'miri'; allowed checks are fmt, cargo_check, cargo_test, clippy"},
      {"model before node trust",
       [](cli::RustAuditCliArgs& a) {
         a.model_policy = "x";
         a.node_trust_policy = "y";
       },
       "--model-policy must be one of auto, small_only, large_review; got 'x'"},
      {"node trust before cargo cache",
       [](cli::RustAuditCliArgs& a) {
         a.node_trust_policy = "y";
         a.cargo_cache_policy = "z";
       },
       "--node-trust-policy must be one of any_capable, trusted_only, first_party_only; got 'y'"},
      {"cargo cache alone", [](cli::RustAuditCliArgs& a) { a.cargo_cache_policy = "Shared_Cache"; },
       "--cargo-cache-policy must be one of isolated, shared_cache; got 'Shared_Cache'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::error_of([&] { validated_rust_audit_options(audit_args(c.edit)); }).full_text(),
              c.error);
  }
}

TEST(RustAuditBody, HoldsEveryMemberInKeyOrderAndOnlyRepairDiffers) {
  const cli::RustAuditCliArgs args = audit_args([](cli::RustAuditCliArgs& a) {
    a.base = "main";
    a.checks = {"clippy", "fmt"};
    // The blanks show that the body takes the validated value: large_review is expected without
    // them below.
    a.model_policy = " large_review ";
    a.repo_visibility = "public";
    // This flag and the next end up in separate members, require_lockfile and cargo_locked, so
    // setting both does not show which is which; the defaults test checks cargo_locked alone.
    a.require_lockfile = true;
    a.locked = true;
    a.node_trust_policy = "trusted_only";
    a.cargo_cache_policy = "shared_cache";
  });
  const RustAuditOptions options = validated_rust_audit_options(args);
  const nlohmann::json body = rust_audit_body(args, options, true, "QUJD", "diff text");
  // nlohmann::json sorts object members by key, so the text does not depend on the order in which
  // the body is filled in, while arrays keep theirs: clippy stays before fmt. Comparing the full
  // text also catches a member that was added or dropped, and it fixes the values no option here
  // sets, such as network disabled and three repair attempts.
  EXPECT_EQ(kelvane::json::dump_compact(body),
            R"({"cargo":{"features":[],"no_default_features":false,"workspace":true},)"
            R"("checks":["clippy","fmt"],"diff":"diff text",)"
            R"("options":{"cargo_cache_policy":"shared_cache","cargo_locked":true,"network":"disabled",)"
            R"("node_trust_policy":"trusted_only","report_dependency_diff":true,"require_lockfile":true,)"
            R"("return_diff_context":false,"return_logs":true,"sandbox_profile":"best_effort"},)"
            R"("repair":{"allow_new_dependencies":false,"allow_public_api_changes":false,"enabled":true,)"
            R"("max_attempts":3,"strategy":"minimal_patch"},)"
            R"("repo":{"archive_base64":"QUJD","base_ref":"main","type":"tarball","visibility":"public"},)"
            R"("review":{"focus":["correctness","async","unsafe","security","performance","public_api"],)"
            R"("model_policy":"large_review"}})");

  // Not const, because the flag is flipped below. Once repair.enabled is set to true, equality
  // with the repair body proves that no other member depends on the mode.
  nlohmann::json audit = rust_audit_body(args, options, false, "QUJD", "diff text");
  EXPECT_EQ(audit["repair"]["enabled"], false);
  audit["repair"]["enabled"] = true;
  EXPECT_EQ(audit, body);
}

TEST(RustAuditBody, DefaultsSendHeadAndTheDefaultPoliciesWithVisibilityUnchecked) {
  const cli::RustAuditCliArgs args =
      audit_args([](cli::RustAuditCliArgs& a) { a.repo_visibility = "Internal "; });
  // The archive and diff may be empty; the diff is then still sent as an empty string rather than
  // left out.
  const nlohmann::json body = rust_audit_body(args, validated_rust_audit_options(args), false, "", "");
  EXPECT_EQ(body["repo"]["base_ref"], "HEAD");
  // Unlike the policies, visibility is neither trimmed nor checked against a list: the capital
  // letter and the trailing blank reach the service.
  EXPECT_EQ(body["repo"]["visibility"], "Internal ");
  // No checks were given, so the validation step supplied this one.
  EXPECT_EQ(body["checks"], nlohmann::json::array({"cargo_check"}));
  EXPECT_EQ(body["options"]["node_trust_policy"], "any_capable");
  EXPECT_EQ(body["options"]["cargo_cache_policy"], "isolated");
  EXPECT_EQ(body["options"]["cargo_locked"], false);
  EXPECT_EQ(body["review"]["model_policy"], "auto");
  EXPECT_EQ(body["diff"], "");
}

TEST(RustCiBody, TrimsTheCommandAndAlwaysSendsHead) {
  const cli::RustCiDiagnoseCliArgs args = ci_args([](cli::RustCiDiagnoseCliArgs& a) {
    a.command = "  cargo test -p core \n";
    a.propose_patch = true;
    a.model_policy = "small_only";
  });
  const nlohmann::json body = rust_ci_body(args, validated_rust_ci_options(args), "QUJD", "error[E0308]\n");
  // The command loses its surrounding blanks and newline, but the log keeps its final newline
  // because it is passed on as it is. The edit sets neither a base nor a visibility, so HEAD and
  // private are what a plain call sends. The attempt limit is 2 here, against 3 in the audit body.
  EXPECT_EQ(kelvane::json::dump_compact(body),
            R"({"ci_log":"error[E0308]\n","failed_command":"cargo test -p core",)"
            R"("options":{"max_attempts":2,"model_policy":"small_only","propose_patch":true},)"
            R"("repo":{"archive_base64":"QUJD","base_ref":"HEAD","type":"tarball","visibility":"private"}})");

  struct Case {
    const char* name;
    CiArgsEdit edit;
    std::string error;
  };
  const Case cases[] = {
      {"blank command", [](cli::RustCiDiagnoseCliArgs& a) { a.command = " \t"; },
       "--command must not be empty"},
      {"command before policy",
       [](cli::RustCiDiagnoseCliArgs& a) {
         // Both values are bad; the command is looked at first, so the policy is not mentioned.
         a.command = "";
         a.model_policy = "x";
       },
       "--command must not be empty"},
      {"bad policy",
       [](cli::RustCiDiagnoseCliArgs& a) {
         a.command = "cargo test";
         a.model_policy = "x";
       },
       "--model-policy must be one of auto, small_only, large_review; got 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::error_of([&] { validated_rust_ci_options(ci_args(c.edit)); }).full_text(), c.error);
  }
}

}  // namespace
}  // namespace kelvane::app
