// The rules that several parts of the program check the same way: which ECR
// and set numbers exist, which line speeds the driver knows, the ranges of the
// settings and the keys of the options file. The line driver, the settings
// dialogs and the config command all take them from here.
#pragma once

#include <array>
#include <cstdint>

namespace pellix {

// ECR logical numbers are 1..MaxEcrNo; sets 1..SetCount.
constexpr int MaxEcrNo = 99;
constexpr int SetCount = 14;

constexpr bool ValidEcr(long long ecrNo) { return ecrNo >= 1 && ecrNo <= MaxEcrNo; }
constexpr bool ValidSet(long long setNo) { return setNo >= 1 && setNo <= SetCount; }

// The line speeds the driver knows, in baud, ascending; a new settings record
// has DefaultLineSpeed.
constexpr std::array<std::uint16_t, 8> LineSpeeds = {1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400};
constexpr std::uint16_t DefaultLineSpeed = 4800;

// Position of speed in LineSpeeds, -1 when it is not one of them.
constexpr int LineSpeedIndex(long long speed) {
    for (std::size_t i = 0; i < LineSpeeds.size(); ++i)
        if (LineSpeeds[i] == speed)
            return static_cast<int>(i);
    return -1;
}
static_assert(LineSpeedIndex(DefaultLineSpeed) >= 0);

// The TCP port on which clients are served.
constexpr long long MinIPPort = 0;
constexpr long long MaxIPPort = 65535;
constexpr std::uint16_t DefaultIPPort = 4999;

// Ranges of the settings record's fields beyond those above: an ECR's mode
// (0 off, 1 InLine, 2 OnLine, 3 printer), its mode ticks (set to
// MaxModeTicks by a message, counted down by the status view), document
// numbers (1..MaxDocNo; 0 as an ECR's document: none open, as the next
// document number: none left). A record with a field outside them, or a
// text whose length byte exceeds its field, is damaged.
constexpr std::uint8_t MaxEcrMode = 3;
constexpr std::uint8_t MaxModeTicks = 15;
constexpr long long MaxDocNo = 2147483647;

// The options file: its one section and its keys.
constexpr const char* OptionsSection = "Options";
constexpr const char* LanguageIdKey = "LanguageID"; // the code table 1..CodeTableCount
constexpr const char* ComPortKey = "ComPort";       // a port name longer than the record holds
// The address clients are served on: an IPv4 or IPv6 address ("::" every
// address of both); missing or empty: every IPv4 address.
constexpr const char* ListenAddressKey = "ListenAddress";
// The clients served: "any" (or missing), or networks separated by commas
// ("192.168.1.0/24, fd00::/8").
constexpr const char* AllowedClientsKey = "AllowedClients";
// Connections one client address may have open at once, 1..500; missing: 64.
constexpr const char* MaxPerAddressKey = "MaxPerAddress";
// The event journal keeps records this many days, 1..36500; missing: 90.
constexpr const char* JournalKeepDaysKey = "JournalKeepDays";
constexpr int DefaultJournalKeepDays = 90;
constexpr int MostJournalKeepDays = 36500;
// The event journal's records use at most this many MiB, 1..1048576; missing: 1024.
constexpr const char* JournalMaxMbKey = "JournalMaxMB";
constexpr int DefaultJournalMaxMb = 1024;
constexpr int MostJournalMaxMb = 1048576;
// The web listener: "ADDR:PORT" ("127.0.0.1:4990", "[::1]:4990") or "off";
// missing: 127.0.0.1:4990.
constexpr const char* WebListenKey = "WebListen";

} // namespace pellix
