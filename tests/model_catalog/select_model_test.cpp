/*
 * Runs the model choice through a table of catalogues, requests and requirements, and compares the
 * chosen id or the full error text. The choose helper turns a return or a thrown Error into one
 * Outcome, so successes and failures share the same table and checks. The outcome depends on where
 * the requested id came from and on whether the model must be runnable at once. The message texts
 * are part of what is tested, so a change of wording has to be made here too.
 */
#include "model_catalog/select_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/catalogue_entries.hpp"

namespace kelvane::model_catalog {
namespace {

using protocol::ModelSummary;
using testing::busy;
using testing::chat_only;
using testing::ready;
using testing::routed;
using testing::with_default;

// Expected when the legacy id is asked for on the command line, and also when it is all the
// catalogue holds and nothing was requested.
constexpr const char* kL1 =
    "legacy public model id 'local-coder' is no longer supported. Run `kelvane models` and pass a real model "
    "id.";
// For an empty catalogue with no request and no need for a runnable model; it is not a friendly
// message, unlike the two below.
constexpr const char* kL2 =
    "no real models were returned by /v1/models. Run `kelvane models` to inspect the available real model "
    "ids.";
// For a requested id when no real model is left after the legacy one is taken out. It differs from
// the next text only in "model ids" against "models", so the two are easy to swap by mistake.
constexpr const char* kM1 =
    "Kelvane could not find any real public model ids in /v1/models.\n\nRun `kelvane models` to inspect the "
    "live "
    "catalog.\nRun `kelvane status` for a quick readiness check.\nRun `kelvane doctor` for full diagnostics.";
constexpr const char* kM5 =
    "Kelvane could not find any real public models in /v1/models.\n\nRun `kelvane models` to inspect the "
    "live "
    "catalog.\nRun `kelvane status` for a quick readiness check.\nRun `kelvane doctor` for full diagnostics.";

// Either chosen or message is filled, not both. The defaults let a successful case be written as
// just {"a"}, which also expects an empty message and friendly false.
struct Outcome {
  std::string chosen{};   // set when a model is chosen
  std::string message{};  // the error's text otherwise
  bool friendly = false;
};

Outcome choose(const std::vector<ModelSummary>& catalogue, std::optional<std::string> requested,
               ModelRequest request, Runnable runnable) {
  try {
    // The id is copied into the Outcome, so nothing in the result depends on the catalogue
    // afterwards.
    return {select_model(catalogue, requested, request, runnable).id, "", false};
  } catch (const Error& e) {
    // Records whether the error carries a FriendlyMessageError, which separates the texts with
    // advice from the plain ones. Exceptions of other types are not caught and fail the test.
    return {"", e.what(), e.find<FriendlyMessageError>() != nullptr};
  }
}

TEST(SelectModelTest, PolicyTable) {
  constexpr auto kCli = ModelRequest::FromCommandLine;
  constexpr auto kSaved = ModelRequest::Saved;
  constexpr auto kAny = Runnable::NotRequired;
  constexpr auto kNow = Runnable::Required;
  // Has the capabilities but no capacity, so its state is "waiting". It is accepted by name when
  // runnable is not required, and otherwise refused and left out of the alternatives "a, b".
  ModelSummary zero_nodes = ready("zero");
  zero_nodes.available_nodes = 0;
  struct Case {
    const char* name;
    std::vector<ModelSummary> catalogue;
    // No value means that nothing was requested. An id is compared as given: "a " does not find
    // "a", and the message quotes it with its space.
    std::optional<std::string> requested;
    // An id from the command line that cannot be used is an error. A saved one is dropped and the
    // choice goes on as if nothing was requested: with "a" and "b" published, a saved "zz" gives
    // "a".
    ModelRequest request;
    // When required, a busy model is refused or, if it was saved, dropped in favour of a runnable
    // one; otherwise the saved busy model is kept.
    Runnable runnable;
    Outcome expected;
  };
  // Without a usable request, a runnable default wins. Next come routed models, by lowest priority
  // and then id: d at 5, c at 5 and a at 9 give "c", ahead of the unrouted x. A busy default is
  // taken before the plain choice among several runnable models, and a single runnable model beats
  // a busy one listed earlier. With nothing runnable, the first tool-capable model is taken, then
  // a public default, then the first public model; if runnable is required, that is an error
  // listing the states.
  const std::vector<Case> cases = {
      {"legacy from the command line", {ready("a")}, "local-coder", kCli, kAny, {"", kL1, false}},
      {"legacy saved is dropped", {ready("a")}, "local-coder", kSaved, kAny, {"a"}},
      {"only legacy, other id requested", {ready("local-coder")}, "x", kCli, kAny, {"", kM1, true}},
      {"only legacy, no request", {ready("local-coder")}, std::nullopt, kSaved, kAny, {"", kL1, false}},
      {"empty, no request", {}, std::nullopt, kSaved, kAny, {"", kL2, false}},
      {"empty, runnable required", {}, std::nullopt, kSaved, kNow, {"", kM5, true}},
      {"unknown saved id falls back", {ready("a"), ready("b")}, "zz", kSaved, kAny, {"a"}},
      {"exact match is case-sensitive", {ready("Model"), ready("b")}, "model", kSaved, kAny, {"Model"}},
      {"requested runnable", {ready("a"), ready("b")}, "b", kCli, kNow, {"b"}},
      {"requested with trailing space does not match",
       {ready("a")},
       "a ",
       kCli,
       kAny,
       {"",
        "Kelvane could not find model 'a ' in /v1/models.\n\nPublished public models: a\nRun `kelvane "
        "models` to "
        "inspect the live catalog.\nRun `kelvane status` for a quick readiness check.",
        true}},
      {"zero nodes accepted when not required runnable",
       {ready("a"), zero_nodes},
       "zero",
       kCli,
       kAny,
       {"zero"}},
      {"zero nodes refused when runnable required",
       {ready("a"), zero_nodes, ready("b")},
       "zero",
       kCli,
       kNow,
       {"",
        "Kelvane could not start with model 'zero'.\n\nCurrent state: waiting: 0 available nodes.\nRunnable "
        "alternatives right now: a, b.",
        true}},
      {"busy without alternatives",
       {busy("a")},
       "a",
       kCli,
       kNow,
       {"",
        "Kelvane could not start with model 'a'.\n\nCurrent state: waiting: draining.\nNo runnable chat+tool "
        "models are currently advertised. Run `kelvane status` for a quick readiness check or `kelvane "
        "doctor` "
        "for deeper diagnostics.",
        true}},
      {"saved busy entry dropped when runnable required", {busy("a"), ready("b")}, "a", kSaved, kNow, {"b"}},
      {"saved busy entry kept otherwise", {busy("a"), ready("b")}, "a", kSaved, kAny, {"a"}},
      {"runnable default first", {ready("a"), with_default(ready("b"))}, std::nullopt, kSaved, kAny, {"b"}},
      {"routed by priority then id",
       {ready("x"), routed(ready("d"), 5), routed(ready("c"), 5), routed(ready("a"), 9)},
       std::nullopt,
       kSaved,
       kAny,
       {"c"}},
      {"single runnable", {busy("a"), ready("b")}, std::nullopt, kSaved, kAny, {"b"}},
      {"busy default wins among several runnable",
       {ready("a"), with_default(busy("d")), ready("b")},
       std::nullopt,
       kSaved,
       kAny,
       {"d"}},
      {"no runnable, required: listing",
       {busy("a"), chat_only("c")},
       std::nullopt,
       kSaved,
       kNow,
       {"",
        "Kelvane could not find a runnable chat+tool model in /v1/models.\n\nPublished public models: a "
        "(waiting: draining), c (unsupported: missing Kelvane chat+tool support)\nRun `kelvane models` to "
        "inspect the live catalog.\nRun `kelvane status` for a quick readiness check.\nRun `kelvane doctor` "
        "for "
        "full diagnostics.",
        true}},
      {"no runnable: first tool-capable", {chat_only("c"), busy("a")}, std::nullopt, kSaved, kAny, {"a"}},
      {"nothing capable: first public", {chat_only("c"), chat_only("d")}, std::nullopt, kSaved, kAny, {"c"}},
      {"nothing capable: public default",
       {chat_only("c"), with_default(chat_only("d"))},
       std::nullopt,
       kSaved,
       kAny,
       {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three parts are compared, so when a case that should choose a model throws instead, the
    // failure output shows the error text.
    const Outcome got = choose(c.catalogue, c.requested, c.request, c.runnable);
    EXPECT_EQ(got.chosen, c.expected.chosen);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.friendly, c.expected.friendly);
  }
}

}  // namespace
}  // namespace kelvane::model_catalog
