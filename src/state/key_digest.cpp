/*
 * Computes a seeded 128-bit digest over bytes that arrive in pieces. Input is gathered into
 * 64-byte blocks, and each full block is mixed into four running lanes; a remainder waits in the
 * pending buffer for the next call. Finishing pads that remainder, mixes it in and folds the lanes
 * and the total length into two words.
 */
#include "state/key_digest.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvane::state {

namespace {

constexpr std::uint64_t kMix0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kMix1 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t kMix2 = 0x8ebc6af09c88c6e3ULL;
constexpr std::uint64_t kMix3 = 0x589965cc75374cc3ULL;
constexpr std::uint64_t kMix4 = 0x1d8e4e27c47d124fULL;

// The 128-bit product of `a` and `b`, its halves folded together.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  // The product is widened first because a 64-bit multiply would lose the upper half. With a =
  // 2^63 and b = 4 the product is 2^65: the low half is 0, the high half 2, and the result 2.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Copies the bytes because `p` may be unaligned, and swaps them on big-endian machines so that the
// digest is the same everywhere.
std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

}  // namespace

KeyDigester::KeyDigester(std::uint64_t seed)
    : lanes_{seed ^ kMix0, fold_multiply(seed ^ kMix1, kMix4), fold_multiply(seed ^ kMix2, kMix1),
             fold_multiply(seed ^ kMix3, kMix2)} {}

// Four lanes, each taking two words of every 64-byte block: their products
// do not wait on each other.
void KeyDigester::absorb(const unsigned char* block) {
  constexpr std::uint64_t kLaneMix[4] = {kMix0, kMix1, kMix2, kMix3};
  for (std::size_t lane = 0; lane < 4; ++lane) {
    const std::uint64_t w0 = load_word(block + 16 * lane);
    const std::uint64_t w1 = load_word(block + 16 * lane + 8);
    lanes_[lane] = fold_multiply(w0 ^ kLaneMix[lane], w1 ^ lanes_[lane]);
  }
}

// Between calls pending_ holds 0 to 63 bytes. With 6 waiting, adding 60 takes 58 to complete a
// block, absorbs it and leaves 2 waiting.
void KeyDigester::add(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  if (pending_size_ > 0) {
    const std::size_t take = std::min(n, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    // Must return here: n is 0 by now, and the last line would set pending_size_ to 0 and drop the
    // gathered bytes.
    if (pending_size_ < pending_.size()) return;
    absorb(pending_.data());
    pending_size_ = 0;
  }
  for (; n >= pending_.size(); p += pending_.size(), n -= pending_.size()) absorb(p);
  if (n > 0) std::memcpy(pending_.data(), p, n);
  pending_size_ = n;
}

void KeyDigester::add_number(std::uint64_t n) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  add(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Digest KeyDigester::digest() const {
  // Works on a copy, so the padding never enters the running state and more bytes can follow.
  KeyDigester end = *this;
  // The last partial block, padded with zeros; the length tells a padded
  // block from one that held those zeros.
  std::memset(end.pending_.data() + end.pending_size_, 0, end.pending_.size() - end.pending_size_);
  end.absorb(end.pending_.data());
  const auto& l = end.lanes_;
  const std::uint64_t a = fold_multiply(l[0] ^ kMix4, l[1] ^ length_ ^ kMix1);
  const std::uint64_t b = fold_multiply(l[2] ^ kMix3, l[3] ^ (length_ << 1) ^ kMix2);
  // Crossing a and b lets all four lanes reach both words.
  return {fold_multiply(a ^ kMix0, b ^ kMix3), fold_multiply(b ^ kMix2, a ^ kMix4)};
}

}  // namespace kelvane::state
