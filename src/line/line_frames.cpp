#include "line/line_frames.h"

#include <cstdio>

namespace pellix {

std::string ComResultText(int code) {
    switch (code) {
    case crOK:
        return "OK";
    case crNAK:
        return "NAK";
    case crDIFF:
        return "DIFF";
    case crTimeOut:
        return "TimeOut";
    case crNoResult:
        return "No result";
    default:
        return "Unknown error: " + std::to_string(code);
    }
}

std::string SelectFrame(int ecrNo) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%.2d", ecrNo);
    return std::string("\xFF\xFF\x11\x11", 4) + digits;
}

std::string ReleaseFrame() { return std::string("\xFF\xFF\xFF\xFF\x13\x13", 6); }

} // namespace pellix

namespace pellix {

std::string FormatTraceLine(double seconds, bool fromPc, const std::string& bytes, const std::string& note) {
    char head[48];
    std::snprintf(head, sizeof head, "+%.6f %s ", seconds, fromPc ? "PC> " : "ECR>");
    std::string line = head;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", static_cast<unsigned char>(bytes[i]));
        line += hex;
    }
    if (!note.empty())
        line += "   " + note;
    return line;
}

} // namespace pellix
