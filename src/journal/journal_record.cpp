#include "journal/journal_record.h"

#include <array>
#include <cstdio>

namespace pellix {

namespace {

constexpr std::array<const char*, 4> TypeNames = {"relay", "answer", "reply", "line"};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

void AppendJsonString(std::string& out, std::string_view text) {
    static const char* const Hex = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += Hex[c >> 4];
                out += Hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

template <typename T>
void AppendNumber(std::string& out, const char* name, const std::optional<T>& value) {
    if (!value)
        return;
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(*value);
}

void AppendString(std::string& out, const char* name, const std::optional<std::string>& value) {
    if (!value)
        return;
    out += ",\"";
    out += name;
    out += "\":";
    AppendJsonString(out, *value);
}

bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

const char* JournalTypeName(TJournalType type) { return TypeNames.at(static_cast<std::size_t>(type)); }

std::optional<TJournalType> JournalTypeFromName(std::string_view name) {
    for (std::size_t i = 0; i < TypeNames.size(); ++i)
        if (name == TypeNames[i])
            return static_cast<TJournalType>(i);
    return std::nullopt;
}

std::string FormatUtcTime(std::int64_t ms) {
    std::int64_t days = ms / 86400000;
    std::int64_t rest = ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(days, y, m, d);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                  static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
    return text;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z'))
        text.remove_suffix(1);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mo) || text[7] != '-' ||
        !Digits(text, 8, 2, d))
        return std::nullopt;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || !Digits(text, 11, 2, h) || text.size() < 16 || text[13] != ':' ||
            !Digits(text, 14, 2, mi))
            return std::nullopt;
        if (text.size() > 16) {
            if (text[16] != ':' || !Digits(text, 17, 2, s))
                return std::nullopt;
            if (text.size() > 19 && (text[19] != '.' || text.size() != 23 || !Digits(text, 20, 3, ms)))
                return std::nullopt;
            if (text.size() != 19 && text.size() != 23)
                return std::nullopt;
        } else if (text.size() != 16) {
            return std::nullopt;
        }
    }
    static const int MonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo < 1 || mo > 12 || d < 1 || d > MonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
        s > 59)
        return std::nullopt;
    const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return ((days * 24 + h) * 60 + mi) * 60000 + std::int64_t{s} * 1000 + ms;
}

void AppendRecordJson(std::string& out, const TJournalRecord& r) {
    out += "{\"seq\":";
    out += std::to_string(r.Seq);
    out += ",\"time\":\"";
    out += FormatUtcTime(r.TimeMs);
    out += "\",\"type\":\"";
    out += JournalTypeName(r.Type);
    out += '"';
    AppendNumber(out, "ecr", r.Ecr);
    AppendNumber(out, "serial", r.Serial);
    AppendNumber(out, "set", r.Set);
    AppendNumber(out, "op", r.Op);
    AppendNumber(out, "kind", r.Kind);
    AppendNumber(out, "doc", r.Doc);
    AppendNumber(out, "line", r.Line);
    AppendString(out, "text", r.Text);
    AppendNumber(out, "clients", r.Clients);
    AppendNumber(out, "result", r.Result);
    AppendString(out, "reason", r.Reason);
    out += '}';
}

std::string RecordJson(const TJournalRecord& record) {
    std::string out;
    AppendRecordJson(out, record);
    return out;
}

} // namespace pellix
