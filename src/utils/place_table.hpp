#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace nanpunch {

// Spreads the bits of a 64-bit value over the whole word with one multiply,
// so that the low bits a table masks depend on all of them.
constexpr std::uint64_t mix_bits(std::uint64_t h) noexcept {
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 32);
}

// Hashes a 64-bit key (an address, a float's bits) by one multiply: the
// product's bits from 16 up, which a table masks, depend on every lower bit of
// the key, and the shift folds the high bits in first.
struct BitsHash {
    std::size_t operator()(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key ^ (key >> 29)) * 0x9E3779B97F4A7C15u >> 16);
    }
};

// Hashes a text by its first 16 bytes and its length, read as two words,
// and only the rest byte by byte: most texts of a table are short.
struct TextHash {
    std::size_t operator()(std::string_view text) const noexcept {
        std::uint64_t head = 0;
        std::uint64_t next = 0;
        const std::size_t n = text.size();
        if (n > 0) std::memcpy(&head, text.data(), std::min<std::size_t>(n, 8));
        if (n > 8) std::memcpy(&next, text.data() + 8, std::min<std::size_t>(n - 8, 8));
        std::uint64_t h = head * 0x9E3779B97F4A7C15u ^ (next + n) * 0xC2B2AE3D27D4EB4Fu;
        if (n > 16) h ^= std::hash<std::string_view>{}(text.substr(16));
        return static_cast<std::size_t>(mix_bits(h));
    }
};

// Places in order of arrival: the first time a key is offered it takes the
// place it is offered with, and every later offer of an equal key finds that
// place. Open addressing with linear probing over a power-of-two array of
// slots kept at most half full; a slot holds its key and place, so lookups
// and growth read nothing else. Keys must be cheap to copy (numbers, views).
template <class Key, class Hash, class Equal = std::equal_to<Key>>
class PlaceTable {
public:
    // `first_slots` is rounded up to a power of two.
    explicit PlaceTable(std::size_t first_slots = 256) : slots_(std::bit_ceil(first_slots)) {}

    // The place of `key`, or `next` (then taken by it) when it has none yet.
    // Called once per cell on the hot roads, hence always inlined.
    [[gnu::always_inline]] std::uint32_t find_or_add(const Key& key, std::uint32_t next) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = Hash{}(key)&mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.place == kEmpty) {
                slot = {key, next};
                if (++size_ * 2 > slots_.size()) grow();
                return next;
            }
            if (Equal{}(slot.key, key)) return slot.place;
        }
    }

    // Keys that have a place.
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // The largest place a key can take: one below the empty marker.
    static constexpr std::uint32_t kMostPlace = std::numeric_limits<std::uint32_t>::max() - 1;

private:
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

    struct Slot {
        Key key{};
        std::uint32_t place = kEmpty;
    };

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.place == kEmpty) continue;
            std::size_t at = Hash{}(slot.key) & mask;
            while (slots_[at].place != kEmpty) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace nanpunch
