#include "service/client_msg.h"

#include <clocale>
#include <limits>
#include <mutex>
#include <string_view>

namespace pellix {

namespace {

constexpr std::size_t HeaderSize = 5;

// The leading 255 bytes of s, without copying when s is short already.
std::string_view ShortView(const std::string& s) { return std::string_view(s).substr(0, MaxShortString); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Written at start-up, read by the handlers on the main and the poll thread.
std::mutex SeparatorsLock;
TUserSeparators CapturedSeparators{".", ""};

} // namespace

std::string ShortStr(std::string s) {
    if (s.size() > MaxShortString)
        s.resize(MaxShortString);
    return s;
}

char InlineLetter(std::uint8_t opCode) {
    switch (opCode) {
    case ioR:
        return 'R';
    case ioP:
        return 'P';
    case ioW:
        return 'W';
    case ioT:
        return 'T';
    case ioI:
        return 'I';
    case ioC:
        return 'C';
    case ioY:
        return 'Y';
    default:
        return 0;
    }
}

std::string BuildClientMsg(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t spare, std::uint8_t ecrNo,
                           std::uint8_t resCode, const std::string& payload) {
    std::string msg;
    msg.reserve(MaxShortString);
    for (std::uint8_t b : {setNo, opCode, spare, ecrNo, resCode})
        msg.push_back(static_cast<char>(b));
    msg.append(std::string_view(payload).substr(0, MaxShortString - HeaderSize));
    return msg;
}

TClientMsg ParseClientMsg(const std::string& msg) {
    const std::string_view m = ShortView(msg);
    auto byteAt = [&m](std::size_t i) -> std::uint8_t { return i < m.size() ? static_cast<std::uint8_t>(m[i]) : 0; };
    TClientMsg r;
    r.SetNo = byteAt(0);
    r.OpCode = byteAt(1);
    r.Spare = byteAt(2);
    r.EcrNo = byteAt(3);
    r.ResCode = byteAt(4);
    if (m.size() > HeaderSize)
        r.Payload.assign(m.substr(HeaderSize));
    return r;
}

std::string WireMsg(const std::string& msg) {
    const std::string_view m = ShortView(msg);
    std::string wire;
    wire.reserve(m.size() + 1);
    wire.push_back(static_cast<char>(static_cast<std::uint8_t>(m.size())));
    wire.append(m);
    return wire;
}

std::string GetField(const std::string& text, int n) {
    std::string_view rest = ShortView(text);
    std::string_view field;
    for (int pass = 0; pass < n; ++pass) {
        const std::size_t semi = rest.find(';');
        if (semi == std::string_view::npos)
            return {};
        field = rest.substr(0, semi);
        rest.remove_prefix(semi + 1);
    }
    return std::string(field);
}

std::string CutField(std::string& text, int n) {
    text = ShortStr(std::move(text));
    if (n < 1)
        return {};
    std::size_t start = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ';')
            continue;
        if (++count == n) {
            std::string field = text.substr(start, i - start);
            text.erase(start, i - start + 1);
            return field;
        }
        start = i + 1;
    }
    return {};
}

void InsertField(std::string& text, const std::string& value, int n) {
    text = ShortStr(std::move(text));
    const int behind = n < 1 ? 0 : n - 1;
    std::size_t pos = 0;
    int count = 0;
    while (count < behind && pos < text.size()) {
        if (text[pos] == ';')
            ++count;
        ++pos;
    }
    // count < behind here means the scan ran off the end: pos is the end.
    std::string item(ShortView(value));
    item.push_back(';');
    text.insert(pos, item);
    text = ShortStr(std::move(text));
}

std::string InsertDecimalPoint(const std::string& text, int n) {
    std::string s(ShortView(text));
    if (s.find('.') != std::string::npos)
        return s;
    // A sign stays in front: "-5" becomes "-.5", as "5" becomes ".5".
    const std::size_t sign = !s.empty() && (s.front() == '-' || s.front() == '+') ? 1 : 0;
    const std::size_t digits = n < 0 ? 0 : static_cast<std::size_t>(n);
    const std::size_t at = s.size() - sign > digits ? s.size() - digits : sign;
    s.insert(at, 1, '.');
    return ShortStr(std::move(s));
}

std::string RemoveDecimalPoint(const std::string& text) {
    std::string s(ShortView(text));
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos)
        s.erase(dot, 1);
    return s;
}

bool TryReadCurrency(const std::string& text, TCurrency& value) {
    std::string_view s = ShortView(text);
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);

    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Magnitude in ten-thousandths, bounded by what the sign allows.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<TCurrency>::max()) + (negative ? 1 : 0);
    std::uint64_t v = 0;
    bool anyDigit = false;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        const std::uint64_t add = static_cast<std::uint64_t>(s[i] - '0') * CurrencyScale;
        if (v > (limit - add) / 10)
            return false;
        v = v * 10 + add;
        anyDigit = true;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::uint64_t weight = CurrencyScale / 10;
        bool roundUp = false;
        for (std::size_t k = 0; i < s.size() && IsDigit(s[i]); ++i, ++k) {
            const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
            if (k < 4) {
                if (v > limit - d * weight)
                    return false;
                v += d * weight;
                weight /= 10;
            } else if (k == 4) {
                roundUp = d >= 5;
            }
            anyDigit = true;
        }
        if (roundUp) {
            if (v == limit)
                return false;
            ++v;
        }
    }
    if (!anyDigit || i != s.size())
        return false;
    if (negative)
        value = v == 0 ? 0 : -static_cast<TCurrency>(v - 1) - 1;
    else
        value = static_cast<TCurrency>(v);
    return true;
}

void CaptureUserSeparators() {
    std::lock_guard<std::mutex> lock(SeparatorsLock);
    const std::lconv* lc = std::localeconv();
    CapturedSeparators.Decimal = lc && lc->decimal_point ? lc->decimal_point : "";
    CapturedSeparators.MonetaryDecimal = lc && lc->mon_decimal_point ? lc->mon_decimal_point : "";
}

TUserSeparators UserSeparators() {
    std::lock_guard<std::mutex> lock(SeparatorsLock);
    return CapturedSeparators;
}

std::string ReplaceTextIgnoreCase(const std::string& text, const std::string& what, const std::string& with) {
    if (what.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool match = i + what.size() <= text.size();
        for (std::size_t k = 0; match && k < what.size(); ++k)
            match = AsciiLower(text[i + k]) == AsciiLower(what[k]);
        if (match) {
            out += with;
            i += what.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

TCurrency ParseCurrency(const std::string& text, TCurrency def) {
    try {
        const std::string s = ShortStr(text);
        TCurrency v = 0;
        if (TryReadCurrency(s, v))
            return v;
        const std::string sep = UserSeparators().MonetaryDecimal;
        if (!sep.empty() && TryReadCurrency(ReplaceTextIgnoreCase(s, sep, "."), v))
            return v;
    } catch (...) {
    }
    return def;
}

double ParseAmount(const std::string& text, char sep, double def) {
    try {
        const std::string s = ShortStr(text);
        TCurrency v = 0;
        if (TryReadCurrency(s, v))
            return static_cast<double>(v) / CurrencyScale;
        const std::string userSep = UserSeparators().Decimal;
        const std::string with(1, sep == '0' ? '.' : sep);
        if (!userSep.empty() && TryReadCurrency(ReplaceTextIgnoreCase(s, userSep, with), v))
            return static_cast<double>(v) / CurrencyScale;
    } catch (...) {
    }
    return def;
}

} // namespace pellix
