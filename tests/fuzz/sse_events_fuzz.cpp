// Feeds arbitrary bytes to the server-sent event decoder in pieces. The
// decoder searches only bytes it has not searched before; whatever it takes
// out must be what a decoder without that history takes out of the same
// pending text, with the same early stops.
//
// Input: byte 0 sets the piece size (1 to 64), byte 1 how often the payload
// callback stops the drain (0: never, else after every n-th payload); the
// rest is the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/streaming/sse_events.hpp"

namespace {

using kelvane::client::SseEventDecoder;

std::vector<std::string> drain(SseEventDecoder& decoder, unsigned stop_every) {
  std::vector<std::string> payloads;
  decoder.drain([&](std::string_view payload) {
    payloads.emplace_back(payload);
    return stop_every == 0 || payloads.size() % stop_every != 0;
  });
  return payloads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const unsigned stop_every = data[1] % 4;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  SseEventDecoder decoder;
  std::string pending;  // what the decoder should still hold
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::string_view bytes = stream.substr(at, piece);
    decoder.push(bytes);
    pending.append(bytes);
    const std::vector<std::string> got = drain(decoder, stop_every);

    SseEventDecoder fresh;
    fresh.push(pending);
    const std::vector<std::string> expected = drain(fresh, stop_every);
    pending.assign(fresh.pending());
    if (got != expected || decoder.pending() != pending) std::abort();
  }
  return 0;
}
