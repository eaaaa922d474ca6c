#include "service/system_texts.h"

#include "service/client_codes.h"

namespace pellix {

namespace {

struct TResultRow {
    std::uint8_t Code;
    std::string_view Text;
};

constexpr TResultRow ResultTexts[] = {
    {rcDone, "done"},
    {rcSetBusy, "set busy"},
    {rcRequestPending, "request pending"},
    {rcNotHolder, "set not held"},
    {rcNoReplyAwaited, "no reply awaited"},
    {rcBadPassword, "wrong set password"},
    {rcLineTimeOut, "line time-out"},
    {rcEcrError, "ECR error reply"},
    {rcNotSupported, "operation not supported"},
    {rcLineNak, "line NAK"},
    {rcBadSet, "bad set number"},
    {rcBadEcr, "bad ECR number"},
    {rcLineDiff, "line DIFF"},
    {rcNotConfirmed, "not confirmed"},
    {rcBadData, "bad request data"},
    {rcTooLong, "too long for one block"},
    {rcStateStored, "stored, waiting"},
    {rcStateHandedOver, "handed to the ECR"},
    {rcLineOther, "other line error"},
};

} // namespace

std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 16 * args.size());
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '{' && i + 2 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9' &&
            pattern[i + 2] == '}') {
            const auto n = static_cast<std::size_t>(pattern[i + 1] - '1');
            if (n < args.size()) {
                out += *(args.begin() + n);
                i += 3;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::string ResultCodeText(std::uint8_t code) {
    for (const TResultRow& row : ResultTexts)
        if (row.Code == code)
            return std::string(row.Text);
    return "unknown";
}

} // namespace pellix
