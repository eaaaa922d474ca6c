// The settings record and its packed 1353-byte layout. Expected byte images
// are built here by offset, independently of EncodeSettings.
#include "base/settings_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace pellix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Encode(const TServerSettings& s) {
    Bytes b(SettingsRecordSize, 0xCC); // Encode must write every byte
    EncodeSettings(s, b.data());
    return b;
}

void Put(Bytes& b, std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t v : bytes)
        b.at(offset++) = v;
}

// The built-in default image, written out by hand.
Bytes DefaultImage() {
    Bytes b(SettingsRecordSize, 0);
    Put(b, 0, {4, 'C', 'O', 'M', '1'});
    Put(b, 7, {0xC0, 0x12});  // 4800
    Put(b, 9, {0x87, 0x13});  // 4999
    Put(b, 21, {1, 0, 0, 0}); // NextDocNo
    for (int ecr = 1; ecr <= 99; ++ecr)
        Put(b, 165 + (ecr - 1) * 12 + 4, {1, 0}); // LineNo
    return b;
}

TEST(SettingsRecord, DefaultsAreTheBuiltInImage) {
    TServerSettings fresh;
    EXPECT_EQ(Encode(fresh), DefaultImage());

    TServerSettings s;
    s.ComPort = "COM7";
    s.ComSpeed = 9600;
    s.IPPort = 1;
    s.ServerPassword = "x";
    s.NextDocNo = 77;
    s.SetPasswords[3] = "p";
    s.EcrState[5].DocNo = 9;
    s.EcrState[5].LineNo = 9;
    s.EcrState[5].SerialNo = 9;
    s.EcrState[5].Mode = 2;
    s.EcrState[5].ModeTicks = 15;
    s.EcrState[0].LineNo = 40; // unused slot, reset as well
    ResetToDefaults(s);
    EXPECT_EQ(Encode(s), DefaultImage());
    EXPECT_EQ(s.EcrState[0].LineNo, 1);
    EXPECT_EQ(s.ComPort, "COM1");
    EXPECT_TRUE(s.ServerPassword.empty());
}

TEST(SettingsRecord, EveryFieldAtItsOffsetLittleEndian) {
    TServerSettings s;
    s.ComPort = "COM12";
    s.ComSpeed = 0x1234;
    s.IPPort = 0xFEDC;
    s.ServerPassword = "secret";
    s.NextDocNo = -2;
    s.SetPasswords[1] = "one";
    s.SetPasswords[14] = "fourteen!";
    s.EcrState[1].DocNo = 0xA1B2C3D4u;
    s.EcrState[1].LineNo = 0xBEEF;
    s.EcrState[1].SerialNo = -5;
    s.EcrState[1].Mode = emPrn;
    s.EcrState[1].ModeTicks = 15;
    s.EcrState[99].DocNo = 7;
    s.EcrState[99].LineNo = 0;
    s.EcrState[99].SerialNo = 123456;
    s.EcrState[99].Mode = emOnLine;
    s.EcrState[99].ModeTicks = 200;

    Bytes want = DefaultImage();
    Put(want, 0, {5, 'C', 'O', 'M', '1', '2', 0});
    Put(want, 7, {0x34, 0x12});
    Put(want, 9, {0xDC, 0xFE});
    Put(want, 11, {6, 's', 'e', 'c', 'r', 'e', 't', 0, 0, 0});
    Put(want, 21, {0xFE, 0xFF, 0xFF, 0xFF});
    Put(want, 25, {3, 'o', 'n', 'e', 0, 0, 0, 0, 0, 0});
    Put(want, 155, {9, 'f', 'o', 'u', 'r', 't', 'e', 'e', 'n', '!'});
    Put(want, 165, {0xD4, 0xC3, 0xB2, 0xA1, 0xEF, 0xBE, 0xFB, 0xFF, 0xFF, 0xFF, 3, 15});
    Put(want, 1341, {7, 0, 0, 0, 0, 0, 0x40, 0xE2, 0x01, 0x00, 2, 200});
    EXPECT_EQ(Encode(s), want);

    TServerSettings back;
    DecodeSettings(want.data(), back);
    EXPECT_EQ(back.ComPort, "COM12");
    EXPECT_EQ(back.ComSpeed, 0x1234);
    EXPECT_EQ(back.IPPort, 0xFEDC);
    EXPECT_EQ(back.ServerPassword, "secret");
    EXPECT_EQ(back.NextDocNo, -2);
    EXPECT_EQ(back.SetPasswords[1], "one");
    EXPECT_EQ(back.SetPasswords[14], "fourteen!");
    EXPECT_EQ(back.EcrState[1].DocNo, 0xA1B2C3D4u);
    EXPECT_EQ(back.EcrState[1].LineNo, 0xBEEF);
    EXPECT_EQ(back.EcrState[1].SerialNo, -5);
    EXPECT_EQ(back.EcrState[1].Mode, emPrn);
    EXPECT_EQ(back.EcrState[1].ModeTicks, 15);
    EXPECT_EQ(back.EcrState[99].SerialNo, 123456);
    EXPECT_EQ(back.EcrState[99].ModeTicks, 200);
    EXPECT_EQ(back.EcrState[98].LineNo, 1);
}

struct StringCase {
    const char* name;
    std::size_t offset;
    std::size_t maxLen;
    std::string TServerSettings::*field;
};

TEST(SettingsRecord, StringsAreCutPaddedAndDecodedByTheirLength) {
    const StringCase fields[] = {
        {"ComPort", 0, 6, &TServerSettings::ComPort},
        {"ServerPassword", 11, 9, &TServerSettings::ServerPassword},
    };
    for (const auto& f : fields) {
        for (const std::string& value : {std::string(), std::string("A"), std::string(f.maxLen, 'm'),
                                         std::string(f.maxLen + 1, 'x'), std::string(40, 'y')}) {
            SCOPED_TRACE(std::string(f.name) + " '" + value + "'");
            TServerSettings s;
            s.*f.field = value;
            const Bytes b = Encode(s);
            const std::size_t n = std::min(value.size(), f.maxLen);
            EXPECT_EQ(b[f.offset], n);
            for (std::size_t i = 0; i < f.maxLen; ++i)
                EXPECT_EQ(b[f.offset + 1 + i], i < n ? static_cast<std::uint8_t>(value[i]) : 0) << i;
            TServerSettings back;
            DecodeSettings(b.data(), back);
            EXPECT_EQ(back.*f.field, value.substr(0, n));
        }
    }
    // Set passwords: set n at 25 + (n - 1) * 10.
    for (int set = 1; set <= SetCount; ++set) {
        TServerSettings s;
        s.SetPasswords[set] = "pw" + std::to_string(set) + "-overlong";
        const Bytes b = Encode(s);
        const std::size_t at = 25 + (set - 1) * 10;
        EXPECT_EQ(b[at], 9) << set;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[at + 1]), 9), s.SetPasswords[set].substr(0, 9));
    }
}

TEST(SettingsRecord, DecodeTakesAtMostTheFieldSizeAndIgnoresTrailingBytes) {
    struct Case {
        std::uint8_t lengthByte;
        std::string expect;
    };
    // ComPort field holds "ABCDEF" with garbage length bytes.
    const Case cases[] = {{0, ""}, {2, "AB"}, {6, "ABCDEF"}, {7, "ABCDEF"}, {255, "ABCDEF"}};
    for (const auto& c : cases) {
        Bytes b = DefaultImage();
        Put(b, 0, {c.lengthByte, 'A', 'B', 'C', 'D', 'E', 'F'});
        Put(b, 11, {c.lengthByte, 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'z'});
        TServerSettings s;
        DecodeSettings(b.data(), s);
        EXPECT_EQ(s.ComPort, c.expect) << int(c.lengthByte);
        const std::size_t pn = std::min<std::size_t>(c.lengthByte, 9);
        EXPECT_EQ(s.ServerPassword, std::string("pqrstuvwz").substr(0, pn)) << int(c.lengthByte);
        // The byte after ComPort's characters belongs to ComSpeed, not to the string.
        EXPECT_EQ(s.ComSpeed, 4800);
    }
}

// A canonical image (string lengths within their fields, zero padding) comes
// back byte for byte; random content covers every numeric byte.
TEST(SettingsRecord, CanonicalImagesRoundTripByteForByte) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; ++round) {
        Bytes b(SettingsRecordSize);
        for (auto& v : b)
            v = static_cast<std::uint8_t>(rng());
        auto canon = [&](std::size_t at, std::size_t maxLen) {
            const std::size_t n = b[at] % (maxLen + 1);
            b[at] = static_cast<std::uint8_t>(n);
            for (std::size_t i = n; i < maxLen; ++i)
                b[at + 1 + i] = 0;
        };
        canon(0, 6);
        canon(11, 9);
        for (int set = 0; set < 14; ++set)
            canon(25 + set * 10, 9);
        TServerSettings s;
        DecodeSettings(b.data(), s);
        EXPECT_EQ(Encode(s), b) << round;
    }
}

// EncodeSettings reads the counters while another thread changes them; under
// ThreadSanitizer this shows that no field is a data race. The encoded
// counters are whole values that the writer actually stored.
TEST(SettingsRecord, EncodeWhileCountersChange) {
    TServerSettings s;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::int32_t n = 1;
        while (!stop.load()) {
            s.NextDocNo.store(++n);
            s.EcrState[42].LineNo.store(static_cast<std::uint16_t>(n));
            s.EcrState[42].DocNo.store((static_cast<std::uint32_t>(n) & 0xFFFFu) * 0x10001u);
            s.EcrState[42].Mode.store(static_cast<std::uint8_t>(n & 3));
        }
    });
    std::int32_t last = 0;
    for (int i = 0; i < 2000; ++i) {
        Bytes b = Encode(s);
        const auto u32 = [&](std::size_t at) {
            return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
                   std::uint32_t(b[at + 3]) << 24;
        };
        const auto doc = static_cast<std::int32_t>(u32(21));
        EXPECT_GE(doc, last);
        last = doc;
        const std::uint32_t ecrDoc = u32(165 + 41 * 12);
        EXPECT_EQ(ecrDoc >> 16, ecrDoc & 0xFFFFu);
        EXPECT_LE(b[165 + 41 * 12 + 10], 3);
    }
    stop = true;
    writer.join();
}

} // namespace
} // namespace pellix
