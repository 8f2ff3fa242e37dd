/*
 * Checks how a server-sent event stream is cut into payloads, both by a function that drains a
 * string in place and by a decoder that takes pieces through push() and hands payloads to
 * callbacks in drain(). Either way, bytes that do not yet form a complete event stay behind, so
 * that later input can finish them. The decoder tests add error events, arbitrary piece
 * boundaries, an early stop by the handler and the size cap.
 */
#include "client/streaming/sse_events.hpp"

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "support/errors.hpp"

namespace kelvane::client {
namespace {

using Payloads = std::vector<std::string>;

// The buffer is both input and output. For "data: a\n\ndata: b\n" the call returns {"a"} and
// leaves "data: b\n", since one line break does not end an event.
TEST(DrainSseEvents, FramingTable) {
  struct Case {
    const char* name;
    std::string buffer;
    Payloads payloads;
    std::string rest;
  };
  const Case cases[] = {
      {"one event", "data: a\n\n", {"a"}, ""},
      {"unfinished tail stays", "data: a\n\ndata: b\n", {"a"}, "data: b\n"},
      {"nothing complete", "data: a", {}, "data: a"},
      {"crlf event", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}, ""},
      // The four-character separator is searched first, anywhere: the LF
      // event before it is joined with the CRLF one.
      {"crlf wins over earlier lf", "data: a\n\ndata: b\r\n\r\n", {"a\nb"}, ""},
      {"no blank after colon", "data:x\n\n", {"x"}, ""},
      {"all leading blanks and tabs go", "data:  \t x \n\n", {"x "}, ""},
      {"unicode blank after colon goes", "data:\u00a0x\n\n", {"x"}, ""},
      {"empty value", "data:\n\n", {""}, ""},
      {"two data lines joined", "data: a\ndata: b\n\n", {"a\nb"}, ""},
      {"multi-line crlf", "data: a\r\ndata: b\r\n\r\n", {"a\nb"}, ""},
      {"comments and other fields ignored",
       ": keepalive\nevent: chunk\nid: 7\nretry: 100\ndata: x\n\n",
       {"x"},
       ""},
      {"only comments yields nothing", ": ping\n\n: ping\n\n", {}, ""},
      {"capital field name ignored", "DATA: x\nData: y\n\n", {}, ""},
      {"blank before data ignored", " data: x\n\n", {}, ""},
      {"name without colon ignored", "data\n\n", {}, ""},
      {"carriage return at line end dropped", "data: x\r\n\n", {"x"}, ""},
      {"trailing blanks kept", "data: x  \n\n", {"x  "}, ""},
      {"empty events skipped", "\n\n\n\ndata: x\n\n", {"x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call edits its argument and the table is const, so each row works on a copy.
    std::string buffer = c.buffer;
    EXPECT_EQ(drain_sse_events(buffer), c.payloads);
    EXPECT_EQ(buffer, c.rest);
  }
}

// One error line sends the whole event to the error callback, and only its error lines are passed
// on. The third event also has "data: b", yet b reaches neither list.
TEST(SseEventDecoder, AnEventWithAnErrorLineGoesToTheErrorCallback) {
  SseEventDecoder decoder;
  decoder.push(
      "data: a\n\nerror: {\"message\":\"x\"}\n\nevent: error\ndata: b\nerror: one\nerror: two\n\ndata: "
      "c\n\n");
  Payloads data;
  Payloads errors;
  // The inner lambda refers to the caller's list, not to the parameter, so it stays valid after
  // collect returns. Returning true keeps the drain going.
  const auto collect = [](Payloads& into) {
    return [&into](std::string_view p) {
      into.emplace_back(p);
      return true;
    };
  };
  decoder.drain(collect(data), collect(errors));
  EXPECT_EQ(data, (Payloads{"a", "c"}));
  EXPECT_EQ(errors, (Payloads{R"({"message":"x"})", "one\ntwo"}));
  // Without an error callback such events are skipped.
  SseEventDecoder plain;
  plain.push("error: boom\n\ndata: d\n\n");
  data.clear();
  plain.drain(collect(data));
  EXPECT_EQ(data, (Payloads{"d"}));
}

/// Feeds `stream` to one decoder in pieces of `piece` bytes, draining after
/// each, and returns every payload.
Payloads drain_in_pieces(const std::string& stream, std::size_t piece) {
  SseEventDecoder decoder;
  Payloads out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    // substr clamps the length, so the last piece may be shorter.
    decoder.push(std::string_view(stream).substr(at, piece));
    decoder.drain([&](std::string_view p) {
      out.emplace_back(p);
      return true;
    });
  }
  return out;
}

TEST(SseEventDecoder, PieceBoundariesDoNotChangeTheEvents) {
  // Separators and CRLFs split at every possible place.
  const std::string stream =
      "data: one\r\n\r\n: c\r\n\r\ndata: two\r\ndata: three\r\n\r\ndata: {\"k\":\"v\"}\r\n\r\n";
  const Payloads expected = {"one", "two\nthree", R"({"k":"v"})"};
  // A piece of 1 cuts inside each CRLF and separator; a piece of the full size is the unsplit
  // case.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(drain_in_pieces(stream, piece), expected);
  }
  const std::string lf = "data: a\n\nevent: x\ndata: b\ndata: c\n\n\n\ndata: d\n\n";
  for (std::size_t piece = 1; piece <= lf.size(); ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(drain_in_pieces(lf, piece), (Payloads{"a", "b\nc", "d"}));
  }
}

// Returning false still consumes the current event: a is delivered and gone, while b and c stay
// pending in raw form, separators included.
TEST(SseEventDecoder, StopsWhenTheHandlerSaysSo) {
  SseEventDecoder decoder;
  decoder.push("data: a\n\ndata: b\n\ndata: c\n\n");
  Payloads seen;
  decoder.drain([&](std::string_view p) {
    seen.emplace_back(p);
    return p != "a";
  });
  EXPECT_EQ(seen, Payloads{"a"});
  EXPECT_EQ(decoder.pending(), "data: b\n\ndata: c\n\n");
}

TEST(SseEventDecoder, AStreamThatNeverEndsAnEventFailsPastTheCap) {
  SseEventDecoder decoder;
  const std::string block(1 << 20, 'x');
  decoder.push("data: ");
  std::size_t pushed = 6;
  bool failed = false;
  // The bound lets the total pass the cap but still ends the loop if the decoder never throws, so
  // the check on failed can report it.
  while (!failed && pushed <= SseEventDecoder::kMaxPendingBytes + block.size()) {
    decoder.push(block);
    pushed += block.size();
    try {
      decoder.drain([](std::string_view) { return true; });
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "stream sent more than 16 MiB without ending an SSE event");
      EXPECT_TRUE(is_answer_too_large(e));
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  // Failing with no more than the cap pushed would be too early.
  EXPECT_GT(pushed, SseEventDecoder::kMaxPendingBytes);
}

TEST(SseEventDecoder, AnEventPastTheCapFailsEvenWhenItArrivesWhole) {
  SseEventDecoder decoder;
  // The six bytes of "data: " put this event six over the cap. The drain throws before the handler
  // sees anything, so the complete event b behind it is not delivered either.
  decoder.push("data: " + std::string(SseEventDecoder::kMaxPendingBytes, 'x') + "\n\ndata: b\n\n");
  std::size_t seen = 0;
  const Error e = kelvane::testing::error_of([&] {
    decoder.drain([&](std::string_view) {
      ++seen;
      return true;
    });
  });
  EXPECT_TRUE(is_answer_too_large(e));
  EXPECT_EQ(seen, 0u);

  // An event of exactly the cap is read like any other.
  SseEventDecoder fits;
  // The field name and blank count toward the cap, hence the 6. The two line breaks that end the
  // event do not.
  fits.push("data: " + std::string(SseEventDecoder::kMaxPendingBytes - 6, 'x') + "\n\n");
  fits.drain([&](std::string_view payload) {
    seen = payload.size();
    return true;
  });
  EXPECT_EQ(seen, SseEventDecoder::kMaxPendingBytes - 6);
}

}  // namespace
}  // namespace kelvane::client
