#include "client/msg_decoder.h"

#include <cstdio>

namespace pellix::client {

namespace {

bool In(std::uint8_t v, std::initializer_list<int> set) {
    for (int s : set)
        if (v == s)
            return true;
    return false;
}

// Letter that an inline command of set 5 is handed to the ECR with.
char InlineLetter(std::uint8_t opCode) {
    switch (opCode) {
    case 4: return 'R';
    case 5: return 'P';
    case 6: return 'W';
    case 8: return 'T';
    case 9: return 'I';
    case 10: return 'C';
    case 11: return 'Y';
    default: return 0;
    }
}

// Relays after which the ECR waits for the reply of the set's holder.
bool IsQuestion(std::uint8_t setNo, std::uint8_t opCode) {
    switch (setNo) {
    case 1: return In(opCode, {0x81, 0x84, 0x90, 0x91});
    case 9: return In(opCode, {0x80, 0x81, 0x82, 0x83});
    case 11: return opCode == 0x80;
    default: return false;
    }
}

bool IsLineFailure(std::uint8_t resCode) { return In(resCode, {rcLineTimeOut, rcLineNak, rcLineDiff, rcLineOther}); }

std::string Hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
    return b;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string RequestName(std::uint8_t setNo, std::uint8_t opCode) {
    if (setNo < 1 || setNo > 14)
        return "";
    const bool working = setNo % 2 == 1;
    if (!working) {
        if (opCode == 1)
            return "watch";
        if (opCode == 2)
            return "unwatch";
        return "";
    }
    const bool storesInline = setNo == 5;
    const bool storesFiscal = setNo == 3 || setNo == 13;
    const bool replies = In(setNo, {1, 9, 11});
    auto store = [&]() -> std::string {
        if (storesInline)
            return std::string("store ") + InlineLetter(opCode);
        return "store fiscal " + std::to_string(opCode);
    };
    switch (opCode) {
    case 1: return "take";
    case 2: return "release";
    case 3: return setNo == 7 ? "" : "reset";
    case 4:
        if (replies)
            return "reply";
        return storesInline || storesFiscal ? store() : "";
    case 5:
        if (replies)
            return "decline";
        return storesInline || storesFiscal ? store() : "";
    case 6: return storesInline || storesFiscal ? store() : "";
    case 7: return setNo == 7 ? "" : "query";
    case 8:
        if (setNo == 1 || setNo == 9)
            return "reply amount";
        return setNo == 5 || setNo == 13 ? store() : "";
    case 9:
        if (setNo == 9)
            return "decline";
        return setNo == 5 || setNo == 13 ? store() : "";
    case 10:
    case 11: return setNo == 5 || setNo == 13 ? store() : "";
    case 12: return setNo == 13 ? store() : "";
    default: return "";
    }
}

std::string OperationName(const TClientMsg& m) {
    if (m.OpCode == 160)
        return "delivered";
    if (m.OpCode >= 128)
        return "relay 0x" + Hex2(m.OpCode) + (IsQuestion(m.SetNo, m.OpCode) ? " question" : "");
    if (m.OpCode == 0 && IsLineFailure(m.ResCode))
        return "line failure";
    const std::string name = RequestName(m.SetNo, m.OpCode);
    return name.empty() ? "unsupported" : name;
}

std::string DescribeMsg(const TClientMsg& m, bool fromServer) {
    std::string s = "set " + std::to_string(m.SetNo) + ", op ";
    if (m.OpCode >= 128)
        s += "0x" + Hex2(m.OpCode);
    else
        s += std::to_string(m.OpCode);
    if (fromServer) {
        s += " (" + OperationName(m) + ")";
    } else {
        const std::string name = RequestName(m.SetNo, m.OpCode);
        s += " (" + (name.empty() ? std::string("unsupported") : name) + ")";
    }
    s += ", ecr " + std::to_string(m.EcrNo);
    if (m.Spare != 0)
        s += ", spare " + std::to_string(m.Spare);
    if (fromServer)
        s += ", result " + std::to_string(m.ResCode) + " (" + ResultCodeText(m.ResCode) + ")";
    s += ", payload \"" + EscapeText(m.Payload) + "\"";
    return s;
}

std::string HexBytes(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (!s.empty())
            s += ' ';
        s += Hex2(c);
    }
    return s;
}

std::string EscapeText(const std::string& text) {
    std::string s;
    for (unsigned char c : text) {
        if (c == '\\')
            s += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            s += static_cast<char>(c);
        else
            s += "\\x" + Hex2(c);
    }
    return s;
}

bool UnescapeText(const std::string& text, std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
            continue;
        }
        error = "bad escape at \"" + text.substr(i, 4) + "\" (use \\xNN or \\\\)";
        return false;
    }
    return true;
}

} // namespace pellix::client
