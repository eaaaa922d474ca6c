// Readable forms of client messages: the name of a request by set and
// operation, the meaning of a message from the server, one-line descriptions,
// hex dumps, and the escapes used for payloads on a command line or in a
// script.
#pragma once

#include "service/client_msg.h"

#include <cstdint>
#include <string>

namespace pellix::client {

// The request that set and op name: "take", "release", "reset", "reply",
// "decline", "query", "reply amount", "watch", "unwatch", "store R" (set 5:
// the letter the ECR is given), "store fiscal 4" (sets 3 and 13: the command
// code); empty when the server has no such request.
std::string RequestName(std::uint8_t setNo, std::uint8_t opCode);

// What a message from the server is, by its operation code: "delivered" (160:
// handed to the ECR, the final result follows), "relay 0x81 question" (128 and
// above; "question" when the ECR waits for a reply), "line failure" (0: the
// final result follows), else the request's name, or "unsupported".
std::string OperationName(const TClientMsg& m);

// One line: set, operation, ECR, spare (when not 0), result with its meaning,
// payload (escaped). fromServer false describes a request (no result).
std::string DescribeMsg(const TClientMsg& m, bool fromServer = true);

// "05 01 04 00 07 00": the bytes in hex, separated by blanks.
std::string HexBytes(const std::string& bytes);

// Printable ASCII as it is; a backslash as "\\"; every other byte as "\xNN".
std::string EscapeText(const std::string& text);
// The reverse: "\xNN" (two hex digits) and "\\"; any other backslash is an
// error (error then says why).
bool UnescapeText(const std::string& text, std::string& out, std::string& error);

} // namespace pellix::client
