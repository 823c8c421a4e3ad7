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

// Open addressing, written once: linear probing over a power-of-two array of
// slots kept at most half full, each slot holding its key, so that lookups
// and growth read nothing else. A Slot says whether it is empty, whether it
// holds a key and which key it holds; the tables below differ only in their
// slots.
template <class Slot, class Hash>
class OpenSlots {
public:
    // Keys in the table.
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

protected:
    // `first_slots` is rounded up to a power of two.
    explicit OpenSlots(std::size_t first_slots)
        : slots_(std::bit_ceil(std::max<std::size_t>(first_slots, 2))) {}

    // The slot that holds `key`, or the empty one where it would go. Called
    // once per cell on the hot roads, hence always inlined.
    template <class Key>
    [[gnu::always_inline]] std::size_t find(const Key& key) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = Hash{}(key)&mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (slot.empty() || slot.holds(key)) return at;
        }
    }
    template <class Key>
    [[gnu::always_inline]] Slot& probe(const Key& key) {
        return slots_[find(key)];
    }
    template <class Key>
    [[gnu::always_inline]] const Slot& probe(const Key& key) const {
        return slots_[find(key)];
    }

    // Where the probe for `key` starts.
    template <class Key>
    [[nodiscard]] const Slot* first_slot(const Key& key) const noexcept {
        return &slots_[Hash{}(key) & (slots_.size() - 1)];
    }

    // Counts a slot that probe() found empty and the caller filled; the
    // array doubles once it is half full (the slot's reference is then stale).
    void filled() {
        if (++size_ * 2 > slots_.size()) grow();
    }

    template <class F>
    void for_each_slot(F&& f) const {
        for (const Slot& slot : slots_)
            if (!slot.empty()) f(slot);
    }

private:
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.empty()) continue;
            std::size_t at = Hash{}(slot.key) & mask;
            while (!slots_[at].empty()) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// A slot of a PlaceTable: a key and its place.
template <class Key, class Equal>
struct PlaceSlot {
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    Key key{};
    std::uint32_t place = kEmpty;

    [[nodiscard]] bool empty() const noexcept { return place == kEmpty; }
    [[nodiscard]] bool holds(const Key& k) const noexcept { return Equal{}(key, k); }
};

// The place of each key, given in order of arrival: the first time a key is
// offered it takes the place it is offered with, and every later offer of an
// equal key finds that place. Keys must be cheap to copy (numbers, views).
template <class Key, class Hash, class Equal = std::equal_to<Key>>
class PlaceTable : public OpenSlots<PlaceSlot<Key, Equal>, Hash> {
public:
    explicit PlaceTable(std::size_t first_slots = 256) : PlaceTable::OpenSlots(first_slots) {}

    // The place of `key`, or `next` (then taken by it) when it has none yet.
    [[gnu::always_inline]] std::uint32_t find_or_add(const Key& key, std::uint32_t next) {
        auto& slot = this->probe(key);
        if (!slot.empty()) return slot.place;
        slot = {key, next};
        this->filled();
        return next;
    }

    // The largest place a key can take: one below the empty marker.
    static constexpr std::uint32_t kMostPlace = PlaceSlot<Key, Equal>::kEmpty - 1;
};

// A slot of a KeySet.
struct KeySlot {
    std::uint64_t key = ~std::uint64_t{0};

    [[nodiscard]] bool empty() const noexcept { return key == ~std::uint64_t{0}; }
    [[nodiscard]] bool holds(std::uint64_t k) const noexcept { return key == k; }
};

// A set of 64-bit keys (any but the largest value, which marks an empty
// slot).
template <class Hash>
class KeySet : public OpenSlots<KeySlot, Hash> {
public:
    // Room for `keys` keys before the first growth.
    explicit KeySet(std::size_t keys = 128) : KeySet::OpenSlots(2 * keys) {}

    [[nodiscard]] bool contains(std::uint64_t key) const noexcept {
        return !this->probe(key).empty();
    }
    // Adds `key`; false when it was there already.
    bool insert(std::uint64_t key) {
        KeySlot& slot = this->probe(key);
        if (!slot.empty()) return false;
        slot.key = key;
        this->filled();
        return true;
    }
    // Starts loading the slot a lookup of `key` reads first.
    void prefetch(std::uint64_t key) const noexcept { __builtin_prefetch(this->first_slot(key)); }

    // Calls f(key) for every key, in slot order.
    template <class F>
    void for_each(F&& f) const {
        this->for_each_slot([&](const KeySlot& slot) { f(slot.key); });
    }
};

}  // namespace nanpunch
