#include "client/msg_decoder.h"

#include "service/system_texts.h"

#include <cstdio>
#include <vector>

namespace pellix::client {

namespace {

bool In(std::uint8_t v, std::initializer_list<int> set) {
    for (int s : set)
        if (v == s)
            return true;
    return false;
}

// Relays after which the ECR waits for the reply of the set's holder.
bool IsQuestion(std::uint8_t setNo, std::uint8_t opCode) {
    switch (setNo) {
    case 1:
        return In(opCode, {0x81, 0x84, 0x90, 0x91});
    case 9:
        return In(opCode, {0x80, 0x81, 0x82, 0x83});
    case 11:
        return opCode == 0x80;
    default:
        return false;
    }
}

// Field of a relay's payload that the server turned into an amount: 5 for
// kind "2" (point put in) and the questions of set 9 (point taken out); 0 for
// none.
int AmountField(std::uint8_t setNo, std::uint8_t opCode) {
    if (setNo == 1 && opCode == 0x86)
        return 5;
    if (setNo == 9 && opCode >= 0x80 && opCode <= 0x83)
        return 5;
    return 0;
}

// Document ends of sub-kind 0..3 keep their sub-kind as field 3.
bool HasSubKind(std::uint8_t setNo, std::uint8_t opCode) {
    return setNo == 1 && In(opCode, {0x87, 0x88, 0x8A, 0x8B, 0x8C, 0x8D});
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
    case 1:
        return "take";
    case 2:
        return "release";
    case 3:
        return setNo == 7 ? "" : "reset";
    case 4:
        if (replies)
            return "reply";
        return storesInline || storesFiscal ? store() : "";
    case 5:
        if (replies)
            return "decline";
        return storesInline || storesFiscal ? store() : "";
    case 6:
        return storesInline || storesFiscal ? store() : "";
    case 7:
        return setNo == 7 ? "" : "query";
    case 8:
        if (setNo == 1 || setNo == 9)
            return "reply amount";
        return setNo == 5 || setNo == 13 ? store() : "";
    case 9:
        if (setNo == 9)
            return "decline";
        return setNo == 5 || setNo == 13 ? store() : "";
    case 10:
    case 11:
        return setNo == 5 || setNo == 13 ? store() : "";
    case 12:
        return setNo == 13 ? store() : "";
    default:
        return "";
    }
}

std::string RelayKind(std::uint8_t setNo, std::uint8_t opCode) {
    switch (setNo) {
    case 1:
        switch (opCode) {
        case 0x80:
            return "0";
        case 0x81:
            return "1";
        case 0x82:
            return "B";
        case 0x84:
            return "7";
        case 0x85:
            return "F";
        case 0x86:
            return "2";
        case 0x87:
        case 0x88:
        case 0x8A:
        case 0x8B:
        case 0x8C:
        case 0x8D:
            return "3";
        case 0x89:
            return "3/4";
        case 0x8E:
            return "3/5";
        case 0x8F:
            return "3/6";
        case 0x90:
        case 0x91:
            return "C";
        default:
            return "";
        }
    case 9:
        switch (opCode) {
        case 0x80:
            return "8";
        case 0x81:
            return "9";
        case 0x82:
            return "D";
        case 0x83:
            return "E";
        default:
            return "";
        }
    case 11:
        return opCode == 0x80 ? "4" : "";
    default:
        return "";
    }
}

std::string RelayFields(const TClientMsg& m) {
    std::vector<std::string> fields;
    std::string rest = m.Payload;
    for (auto semi = rest.find(';'); semi != std::string::npos; semi = rest.find(';')) {
        fields.push_back(rest.substr(0, semi));
        rest.erase(0, semi + 1);
    }
    if (fields.size() < 4)
        return "";
    const std::size_t n = fields.size();
    std::string s = "serial " + EscapeText(fields[0]) + ", seq " + EscapeText(fields[1]);
    const int amount = AmountField(m.SetNo, m.OpCode);
    for (std::size_t i = 2; i + 2 < n; ++i) {
        const int number = static_cast<int>(i) + 1;
        if (number == amount)
            s += ", amount " + EscapeText(fields[i]);
        else if (number == 3 && HasSubKind(m.SetNo, m.OpCode))
            s += ", sub-kind " + EscapeText(fields[i]);
        else
            s += ", field " + std::to_string(number) + " \"" + EscapeText(fields[i]) + "\"";
    }
    s += ", line " + EscapeText(fields[n - 2]) + ", doc " + EscapeText(fields[n - 1]);
    return s;
}

std::string OperationName(const TClientMsg& m) {
    if (m.OpCode == 160)
        return "delivered";
    if (m.OpCode >= 128) {
        const std::string kind = RelayKind(m.SetNo, m.OpCode);
        return "relay 0x" + Hex2(m.OpCode) + (IsQuestion(m.SetNo, m.OpCode) ? " question" : "") +
               (kind.empty() ? "" : ", kind " + kind);
    }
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
    if (fromServer && m.OpCode >= 128 && m.OpCode != 160) {
        const std::string fields = RelayFields(m);
        if (!fields.empty())
            s += " (" + fields + ")";
    }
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
