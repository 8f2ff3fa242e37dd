#pragma once
// A 128-bit digest of a byte stream, fast enough to run over every session
// event's text on each load (several GB/s). Not cryptographic: two texts
// that differ by chance get the same digest about once in 2^64 times, and
// nothing stops someone from crafting a collision, which is all the session
// index asks of it (a collision only keeps one edited event out of search).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvane::state {

using Digest = std::array<std::uint64_t, 2>;

/// Digests bytes given in pieces; the pieces' boundaries do not matter.
class KeyDigester {
 public:
  explicit KeyDigester(std::uint64_t seed = 0);

  void add(std::string_view bytes);
  /// Eight bytes of `n`, least significant first.
  void add_number(std::uint64_t n);
  /// The digest of everything added; adding more afterwards is allowed.
  Digest digest() const;

 private:
  void absorb(const unsigned char* block);

  std::array<std::uint64_t, 4> lanes_;
  std::uint64_t length_ = 0;
  std::array<unsigned char, 64> pending_{};
  std::size_t pending_size_ = 0;
};

}  // namespace kelvane::state
