// The settings record: everything the server keeps across runs. In memory it
// is a plain struct (numeric fields that two threads touch are atomic); on
// disk it is the packed 1353-byte little-endian layout, written and read only
// by EncodeSettings / DecodeSettings.
//
// Packed layout (offsets in bytes, integers little-endian; a String[n] is a
// length byte followed by n character bytes):
//     0  ComPort         String[6]
//     7  ComSpeed        u16
//     9  IPPort          u16
//    11  ServerPassword  String[9]
//    21  NextDocNo       i32
//    25  SetPasswords    14 x String[9]           (set 1 first)
//   165  EcrState        99 x 12 bytes            (ECR 1 first):
//          +0 DocNo u32, +4 LineNo u16, +6 SerialNo i32, +10 Mode u8, +11 ModeTicks u8
// Strings are single-byte text: the passwords are in the PC's code of the code
// table in use (as clients send them), one byte a character, as installations
// that share this layout keep them.
#pragma once

#include "base/settings_rules.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix {

constexpr std::size_t SettingsRecordSize = 1353;

// Field offsets and sizes of the packed layout.
constexpr std::size_t ComPortOffset = 0;
constexpr std::size_t ComPortMaxLen = 6;
constexpr std::size_t ComSpeedOffset = 7;
constexpr std::size_t IPPortOffset = 9;
constexpr std::size_t ServerPasswordOffset = 11;
constexpr std::size_t PasswordMaxLen = 9;
constexpr std::size_t NextDocNoOffset = 21;
constexpr std::size_t SetPasswordsOffset = 25;
constexpr std::size_t SetPasswordSize = 10;
constexpr std::size_t EcrStateOffset = 165;
constexpr std::size_t EcrStateSize = 12;

enum TEcrMode : std::uint8_t { emOff = 0, emInLine = 1, emOnLine = 2, emPrn = 3 };
// "Off", "InLine", "OnLine", "Prn"; "?" for a mode beyond them.
const char* EcrModeName(std::uint8_t mode);

struct TEcrState {
    std::atomic<std::uint32_t> DocNo{0};
    std::atomic<std::uint16_t> LineNo{1};
    // The line number the store writes in LineNo's place: line numbers below
    // it may have been handed out, so after a crash numbering goes on from
    // it. It runs ahead of LineNo when numbers are reserved (ecr/counters);
    // 0 is the top of the range (65535 handed out). Not a field of its own on
    // disk: EncodeSettings writes the later of LineNo and LineMark.
    std::atomic<std::uint16_t> LineMark{1};
    std::atomic<std::int32_t> SerialNo{0};
    std::atomic<std::uint8_t> Mode{0};
    std::atomic<std::uint8_t> ModeTicks{0};
};

struct TServerSettings {
    std::string ComPort = "COM1"; // String[6] on disk
    std::uint16_t ComSpeed = DefaultLineSpeed;
    std::uint16_t IPPort = DefaultIPPort;
    std::string ServerPassword; // String[9] on disk, in the PC's code
    std::atomic<std::int32_t> NextDocNo{1};
    // The next document number the store writes in NextDocNo's place while
    // document numbers are reserved ahead (ecr/counters): numbers below it
    // may have been handed out. 0: none reserved (NextDocNo is written);
    // -1: every number is reserved (0 is written: none left after a crash).
    // Not a field of its own on disk.
    std::atomic<std::int32_t> DocMark{0};
    std::array<std::string, SetCount + 1> SetPasswords; // [1..14], String[9] each; [0] unused
    std::array<TEcrState, MaxEcrNo + 1> EcrState;       // [1..99]; [0] unused
};

// Ages an ECR's link mode by one status refresh: a tick less, or Mode emOff
// when none is left. The poll thread may renew both meanwhile; its values
// then win. Returns the mode now.
std::uint8_t AgeEcrMode(TEcrState& e);

// The later of two line numbers, 0 being the last (65535 handed out).
std::uint16_t LaterLineNo(std::uint16_t a, std::uint16_t b);

// What EncodeSettings writes as the next document number: NextDocNo, or the
// later DocMark while one is set and NextDocNo is 1 or more.
std::int32_t StoredNextDocNo(const TServerSettings& s);
// What EncodeSettings writes as an ECR's line number.
std::uint16_t StoredLineNo(const TEcrState& e);

// Puts the built-in defaults back: "COM1", 4800, 4999, empty passwords,
// NextDocNo 1 (no DocMark), every ECR with DocNo 0, LineNo 1 (LineMark 1), SerialNo 0, Mode 0, ModeTicks 0.
void ResetToDefaults(TServerSettings& s);

// The packed layout. Strings longer than their field are cut, the unused
// character bytes are zero. On decode a string takes min(length byte, field
// size) characters; the bytes after them are ignored. Numbers are taken as
// they are. The atomic fields are read and written one by one (relaxed), so
// encoding while other threads change counters is not a data race. An ECR's
// line number is written as the later of LineNo and LineMark (0 counting as
// 65536), the next document number as StoredNextDocNo; decoding sets LineNo
// and LineMark to the value read and clears DocMark.
void EncodeSettings(const TServerSettings& s, std::uint8_t* out /* SettingsRecordSize bytes */);
void DecodeSettings(const std::uint8_t* in /* SettingsRecordSize bytes */, TServerSettings& s);

// Checks a packed record against the ranges of settings_rules.h: every text's
// length byte within its field, the line speed one of LineSpeeds, the next
// document number 0..MaxDocNo, each ECR's document number 0..MaxDocNo, mode
// 0..MaxEcrMode and mode ticks 0..MaxModeTicks. Empty when all are in range,
// else what is out of range ("line speed 0 is none of ...").
std::string RecordRangeFault(const std::uint8_t* in /* SettingsRecordSize bytes */);

} // namespace pellix
