#include "ecrsim/sim_wire.h"

namespace pellix::simwire {

int BlockPads(std::uint32_t baud) {
    struct TRow {
        std::uint32_t Baud;
        int Pads;
    };
    static constexpr TRow Rows[] = {{1200, 1},  {2400, 2},  {4800, 4},  {9600, 9},
                                    {14400, 4}, {19200, 7}, {28800, 9}, {38400, 15}};
    for (const TRow& row : Rows)
        if (row.Baud == baud)
            return row.Pads;
    return -1;
}

std::uint16_t Crc(std::string_view bodyWithCr) {
    // Bit by bit, as the division is written down: the register's top bit
    // and the message's next bit decide whether the generator is subtracted.
    std::uint16_t reg = 0;
    for (const char c : bodyWithCr) {
        const auto byte = static_cast<std::uint8_t>(c);
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = (reg & 0x8000) != 0;
            const bool in = ((byte >> bit) & 1) != 0;
            reg = static_cast<std::uint16_t>(reg << 1);
            if (top != in)
                reg ^= 0x8001;
        }
    }
    return reg;
}

std::string EcrBlock(std::string_view body, std::uint16_t crc) {
    std::string frame;
    frame.reserve(body.size() + 4);
    frame += static_cast<char>(Lf);
    frame += body;
    frame += static_cast<char>(Cr);
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc & 0xFF);
    return frame;
}

} // namespace pellix::simwire
