// The settings record: everything the server keeps across runs. In memory it
// is a plain struct (numeric fields that two threads touch are atomic); on
// disk it is the packed 1353-byte little-endian layout, written and read only
// by EncodeSettings / DecodeSettings.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix {

constexpr int MaxEcrNo = 99;
constexpr int SetCount = 14;
constexpr std::size_t SettingsRecordSize = 1353;

enum TEcrMode : std::uint8_t { emOff = 0, emInLine = 1, emOnLine = 2, emPrn = 3 };

struct TEcrState {
    std::atomic<std::uint32_t> DocNo{0};
    std::atomic<std::uint16_t> LineNo{1};
    std::atomic<std::int32_t> SerialNo{0};
    std::atomic<std::uint8_t> Mode{0};
    std::atomic<std::uint8_t> ModeTicks{0};
};

struct TServerSettings {
    std::string ComPort = "COM1";     // String[6] on disk
    std::uint16_t ComSpeed = 4800;
    std::uint16_t IPPort = 4999;
    std::string ServerPassword;       // String[9] on disk
    std::atomic<std::int32_t> NextDocNo{1};
    std::array<std::string, SetCount + 1> SetPasswords; // [1..14], String[9] each
    std::array<TEcrState, MaxEcrNo + 1> EcrState;      // [1..99]
};

// The process-wide record.
extern TServerSettings Settings;

// Puts the built-in defaults back.
void ResetToDefaults(TServerSettings& s);

// The packed layout. Strings longer than their field are cut; on decode the
// characters after a string's length byte are ignored.
void EncodeSettings(const TServerSettings& s, std::uint8_t* out /* SettingsRecordSize bytes */);
void DecodeSettings(const std::uint8_t* in /* SettingsRecordSize bytes */, TServerSettings& s);

} // namespace pellix
