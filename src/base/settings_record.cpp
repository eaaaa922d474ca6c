#include "base/settings_record.h"

#include <algorithm>
#include <cstring>

namespace pellix {

namespace {

constexpr auto Relaxed = std::memory_order_relaxed;

void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t GetU32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

// String[maxLen]: length byte, then maxLen character bytes (zero padded).
void PutShortString(std::uint8_t* p, const std::string& s, std::size_t maxLen) {
    const std::size_t n = std::min(s.size(), maxLen);
    p[0] = static_cast<std::uint8_t>(n);
    std::memset(p + 1, 0, maxLen);
    std::memcpy(p + 1, s.data(), n);
}

std::string GetShortString(const std::uint8_t* p, std::size_t maxLen) {
    const std::size_t n = std::min<std::size_t>(p[0], maxLen);
    return std::string(reinterpret_cast<const char*>(p + 1), n);
}

} // namespace

std::uint16_t LaterLineNo(std::uint16_t a, std::uint16_t b) {
    const auto order = [](std::uint16_t v) { return v == 0 ? 0x10000u : static_cast<unsigned>(v); };
    return order(a) >= order(b) ? a : b;
}

const char* EcrModeName(std::uint8_t mode) {
    static const char* const names[] = {"Off", "InLine", "OnLine", "Prn"};
    return mode < 4 ? names[mode] : "?";
}

std::uint8_t AgeEcrMode(TEcrState& e) {
    std::uint8_t ticks = e.ModeTicks.load();
    if (ticks != 0)
        e.ModeTicks.compare_exchange_strong(ticks, static_cast<std::uint8_t>(ticks - 1));
    else
        e.Mode.store(emOff);
    return e.Mode.load();
}

std::int32_t StoredNextDocNo(const TServerSettings& s) {
    const std::int32_t next = s.NextDocNo.load(Relaxed);
    const std::int32_t mark = s.DocMark.load(Relaxed);
    if (next < 1 || mark == 0)
        return next;
    return mark < 0 ? 0 : std::max(next, mark);
}

std::uint16_t StoredLineNo(const TEcrState& e) { return LaterLineNo(e.LineNo.load(Relaxed), e.LineMark.load(Relaxed)); }

void ResetToDefaults(TServerSettings& s) {
    s.ComPort = "COM1";
    s.ComSpeed = DefaultLineSpeed;
    s.IPPort = DefaultIPPort;
    s.ServerPassword.clear();
    s.NextDocNo.store(1, Relaxed);
    s.DocMark.store(0, Relaxed);
    for (auto& pw : s.SetPasswords)
        pw.clear();
    for (auto& e : s.EcrState) {
        e.DocNo.store(0, Relaxed);
        e.LineNo.store(1, Relaxed);
        e.LineMark.store(1, Relaxed);
        e.SerialNo.store(0, Relaxed);
        e.Mode.store(0, Relaxed);
        e.ModeTicks.store(0, Relaxed);
    }
}

void EncodeSettings(const TServerSettings& s, std::uint8_t* out) {
    std::memset(out, 0, SettingsRecordSize);
    PutShortString(out + ComPortOffset, s.ComPort, ComPortMaxLen);
    PutU16(out + ComSpeedOffset, s.ComSpeed);
    PutU16(out + IPPortOffset, s.IPPort);
    PutShortString(out + ServerPasswordOffset, s.ServerPassword, PasswordMaxLen);
    PutU32(out + NextDocNoOffset, static_cast<std::uint32_t>(StoredNextDocNo(s)));
    for (int set = 1; set <= SetCount; ++set)
        PutShortString(out + SetPasswordsOffset + (set - 1) * SetPasswordSize, s.SetPasswords[set], PasswordMaxLen);
    for (int ecr = 1; ecr <= MaxEcrNo; ++ecr) {
        const TEcrState& e = s.EcrState[ecr];
        std::uint8_t* p = out + EcrStateOffset + (ecr - 1) * EcrStateSize;
        PutU32(p + 0, e.DocNo.load(Relaxed));
        PutU16(p + 4, StoredLineNo(e));
        PutU32(p + 6, static_cast<std::uint32_t>(e.SerialNo.load(Relaxed)));
        p[10] = e.Mode.load(Relaxed);
        p[11] = e.ModeTicks.load(Relaxed);
    }
}

void DecodeSettings(const std::uint8_t* in, TServerSettings& s) {
    s.ComPort = GetShortString(in + ComPortOffset, ComPortMaxLen);
    s.ComSpeed = GetU16(in + ComSpeedOffset);
    s.IPPort = GetU16(in + IPPortOffset);
    s.ServerPassword = GetShortString(in + ServerPasswordOffset, PasswordMaxLen);
    s.NextDocNo.store(static_cast<std::int32_t>(GetU32(in + NextDocNoOffset)), Relaxed);
    s.DocMark.store(0, Relaxed);
    for (int set = 1; set <= SetCount; ++set)
        s.SetPasswords[set] = GetShortString(in + SetPasswordsOffset + (set - 1) * SetPasswordSize, PasswordMaxLen);
    for (int ecr = 1; ecr <= MaxEcrNo; ++ecr) {
        TEcrState& e = s.EcrState[ecr];
        const std::uint8_t* p = in + EcrStateOffset + (ecr - 1) * EcrStateSize;
        e.DocNo.store(GetU32(p + 0), Relaxed);
        e.LineNo.store(GetU16(p + 4), Relaxed);
        e.LineMark.store(GetU16(p + 4), Relaxed);
        e.SerialNo.store(static_cast<std::int32_t>(GetU32(p + 6)), Relaxed);
        e.Mode.store(p[10], Relaxed);
        e.ModeTicks.store(p[11], Relaxed);
    }
}

std::string RecordRangeFault(const std::uint8_t* in) {
    const auto text = [&](std::size_t offset, std::size_t maxLen, const std::string& what) -> std::string {
        if (in[offset] > maxLen)
            return what + " is " + std::to_string(in[offset]) + " characters long, its field holds " +
                   std::to_string(maxLen);
        return {};
    };
    if (auto f = text(ComPortOffset, ComPortMaxLen, "the serial port name"); !f.empty())
        return f;
    if (const std::uint16_t speed = GetU16(in + ComSpeedOffset); LineSpeedIndex(speed) < 0)
        return "line speed " + std::to_string(speed) + " is no speed the line knows";
    if (auto f = text(ServerPasswordOffset, PasswordMaxLen, "the administrator password"); !f.empty())
        return f;
    if (const std::uint32_t next = GetU32(in + NextDocNoOffset); next > MaxDocNo)
        return "next document number " + std::to_string(static_cast<std::int32_t>(next)) + " is outside 0.." +
               std::to_string(MaxDocNo);
    for (int set = 1; set <= SetCount; ++set)
        if (auto f = text(SetPasswordsOffset + (set - 1) * SetPasswordSize, PasswordMaxLen,
                          "the password of set " + std::to_string(set));
            !f.empty())
            return f;
    for (int ecr = 1; ecr <= MaxEcrNo; ++ecr) {
        const std::uint8_t* p = in + EcrStateOffset + (ecr - 1) * EcrStateSize;
        const std::string who = "ECR " + std::to_string(ecr);
        if (const std::uint32_t doc = GetU32(p); doc > MaxDocNo)
            return who + ": document number " + std::to_string(doc) + " is outside 0.." + std::to_string(MaxDocNo);
        if (p[10] > MaxEcrMode)
            return who + ": mode " + std::to_string(p[10]) + " is outside 0.." + std::to_string(MaxEcrMode);
        if (p[11] > MaxModeTicks)
            return who + ": mode ticks " + std::to_string(p[11]) + " are outside 0.." + std::to_string(MaxModeTicks);
    }
    return {};
}

static_assert(EcrStateOffset + MaxEcrNo * EcrStateSize == SettingsRecordSize);
static_assert(SetPasswordsOffset + SetCount * SetPasswordSize == EcrStateOffset);

} // namespace pellix
