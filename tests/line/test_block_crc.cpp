#include "line/block_crc.h"
#include "line/line_frames.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

TEST(BlockCrc, KnownValues) {
    EXPECT_EQ(BlockCrc("123456789"), 0xA829);
    EXPECT_EQ(BlockCrc("\r"), 0x8009);
    EXPECT_EQ(BlockCrc("abc\r"), 0x3CDE);
}

TEST(BlockCrc, ShiftInOverIntactBlockEndsAtZero) {
    for (std::string body :
         std::initializer_list<std::string>{"abc\r", "\r", "123456789\r", std::string("\x0A\x0D\xFF\r", 4)}) {
        const std::uint16_t crc = BlockCrc(body);
        std::uint16_t reg = 0;
        for (unsigned char c : body)
            reg = CrcShiftIn(reg, c);
        reg = CrcShiftIn(reg, crc >> 8);
        reg = CrcShiftIn(reg, crc & 0xFF);
        EXPECT_EQ(reg, 0) << body;
        // One flipped bit in the CRC is detected.
        std::uint16_t bad = 0;
        for (unsigned char c : body)
            bad = CrcShiftIn(bad, c);
        bad = CrcShiftIn(bad, (crc >> 8) ^ 0x01);
        bad = CrcShiftIn(bad, crc & 0xFF);
        EXPECT_NE(bad, 0) << body;
    }
}

TEST(LineFrames, SelectAndReleaseFrames) {
    EXPECT_EQ(SelectFrame(7), std::string("\xFF\xFF\x11\x11\x30\x37", 6));
    EXPECT_EQ(SelectFrame(42), std::string("\xFF\xFF\x11\x11\x34\x32", 6));
    EXPECT_EQ(SelectFrame(99), std::string("\xFF\xFF\x11\x11\x39\x39", 6));
    EXPECT_EQ(ReleaseFrame(), std::string("\xFF\xFF\xFF\xFF\x13\x13", 6));
}

TEST(LineFrames, ResultTextsAndSpeedRows) {
    EXPECT_EQ(ComResultText(0), "OK");
    EXPECT_EQ(ComResultText(1), "NAK");
    EXPECT_EQ(ComResultText(2), "DIFF");
    EXPECT_EQ(ComResultText(3), "TimeOut");
    EXPECT_EQ(ComResultText(-1), "No result");
    EXPECT_EQ(ComResultText(7), "Unknown error: 7");
    EXPECT_EQ(SpeedIndexOf(4800), 2);
    EXPECT_EQ(SpeedIndexOf(14400), 4);
    EXPECT_EQ(SpeedIndexOf(57600), -1);
}

} // namespace
} // namespace pellix
