// An independent reader and writer of the .STG store file for tests. It follows
// the file layout on its own (header, scrambling, checksum, record offsets)
// and never calls the store's code, so files are checked against a second
// implementation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellix::storeref {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t RecordSize = 1353;
constexpr std::size_t FileSize = 1370;

inline int Bits(unsigned v) {
    int n = 0;
    for (; v; v >>= 1)
        n += v & 1;
    return n;
}

inline bool GoodKeyByte(std::uint8_t b) {
    const int lo = Bits(b & 0x0F), hi = Bits(b >> 4);
    return lo >= 1 && lo <= 3 && hi >= 1 && hi <= 3;
}

inline std::uint32_t Sum(const std::uint8_t* scrambled) {
    std::uint64_t s = 0;
    for (std::uint64_t i = 0; i < RecordSize; ++i)
        s += i * i * scrambled[i];
    return static_cast<std::uint32_t>(s & 0xFFFFFFFFu);
}

// The whole file for a plain record and a key (key XOR computed here).
inline Bytes BuildFile(const Bytes& record, const std::array<std::uint8_t, 12>& key) {
    Bytes f(FileSize);
    std::uint8_t x = 0;
    for (int i = 0; i < 12; ++i) {
        f[i] = key[i];
        x ^= key[i];
    }
    f[12] = x;
    for (std::size_t i = 0; i < RecordSize; ++i)
        f[13 + i] = record[i] ^ key[i % 12] ^ x;
    const std::uint32_t sum = Sum(&f[13]);
    for (int i = 0; i < 4; ++i)
        f[1366 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    return f;
}

// The plain record of a whole file whose checksum matches; nothing otherwise.
inline std::optional<Bytes> ReadFile(const Bytes& f) {
    if (f.size() < FileSize)
        return std::nullopt;
    const std::uint32_t stored = std::uint32_t(f[1366]) | std::uint32_t(f[1367]) << 8 | std::uint32_t(f[1368]) << 16 |
                                 std::uint32_t(f[1369]) << 24;
    if (Sum(&f[13]) != stored)
        return std::nullopt;
    Bytes r(RecordSize);
    for (std::size_t i = 0; i < RecordSize; ++i)
        r[i] = f[13 + i] ^ f[i % 12] ^ f[12];
    return r;
}

// Record fields by offset.
inline void PutString(Bytes& r, std::size_t at, std::size_t maxLen, const std::string& s) {
    r[at] = static_cast<std::uint8_t>(s.size());
    for (std::size_t i = 0; i < maxLen; ++i)
        r[at + 1 + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
}
inline std::string GetString(const Bytes& r, std::size_t at, std::size_t maxLen) {
    const std::size_t n = r[at] < maxLen ? r[at] : maxLen;
    return std::string(reinterpret_cast<const char*>(&r[at + 1]), n);
}
inline void PutLE(Bytes& r, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t GetLE(const Bytes& r, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= std::uint32_t(r[at + i]) << (8 * i);
    return v;
}
inline std::size_t EcrAt(int ecr) { return 165 + std::size_t(ecr - 1) * 12; }
inline std::size_t SetPasswordAt(int set) { return 25 + std::size_t(set - 1) * 10; }

} // namespace pellix::storeref
