#include "line/block_crc.h"

namespace pellix {

std::uint16_t BlockCrc(std::string_view bodyWithCr) {
    std::uint16_t reg = 0;
    for (unsigned char c : bodyWithCr) {
        reg ^= static_cast<std::uint16_t>(c << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg =
                (reg & 0x8000) ? static_cast<std::uint16_t>((reg << 1) ^ 0x8001) : static_cast<std::uint16_t>(reg << 1);
    }
    return reg;
}

std::uint16_t CrcShiftIn(std::uint16_t reg, std::uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        const bool top = reg & 0x8000;
        reg = static_cast<std::uint16_t>((reg << 1) | ((byte >> bit) & 1));
        if (top)
            reg ^= 0x8001;
    }
    return reg;
}

} // namespace pellix
