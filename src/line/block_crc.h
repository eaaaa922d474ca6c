// Block CRC of the ECR line: CRC-16, generator x^16 + x^15 + 1 (0x8001), MSB
// first, initial register 0, no reflection, no final XOR.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellix {

// CRC of a block's body followed by its CR, as sent (high byte first).
std::uint16_t BlockCrc(std::string_view bodyWithCr);

// One step of the plain shift-in division used to check a received block:
// shifting body, CR and both CRC bytes into a zero register ends at 0 exactly
// when the block is intact.
std::uint16_t CrcShiftIn(std::uint16_t reg, std::uint8_t byte);

} // namespace pellix
