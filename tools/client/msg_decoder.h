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
// handed to the ECR, the final result follows), "relay 0x81 question, kind 1"
// (128 and above; "question" when the ECR waits for a reply; the ECR's message
// kind when known), "line failure" (0: the final result follows), else the
// request's name, or "unsupported".
std::string OperationName(const TClientMsg& m);

// The ECR message kind that a relay of this set and operation code comes from
// ("0".."9", "A".."F"; "3/4" for a document end of sub-kind 4); empty when no
// relay has this set and code.
std::string RelayKind(std::uint8_t setNo, std::uint8_t opCode);

// The fields of a relay's payload by name: "serial 42, seq 3, field 3 \"x\",
// amount 12.50, line 1, doc 5" (the ECR's serial and block sequence numbers
// first, the line and document numbers that the server appended last; in
// between the ECR's own fields by number, and the ones the server edits by
// name: "sub-kind" of a document end, "amount" where a decimal point was put in
// or taken out). Empty when the payload has too few fields for that.
std::string RelayFields(const TClientMsg& m);

// One line: set, operation, ECR, spare (when not 0), result with its meaning,
// payload (escaped), and for a relay its fields (RelayFields) in brackets.
// fromServer false describes a request (no result).
std::string DescribeMsg(const TClientMsg& m, bool fromServer = true);

// "05 01 04 00 07 00": the bytes in hex, separated by blanks.
std::string HexBytes(const std::string& bytes);

// Printable ASCII as it is; a backslash as "\\"; every other byte as "\xNN".
std::string EscapeText(const std::string& text);
// The reverse: "\xNN" (two hex digits) and "\\"; any other backslash is an
// error (error then says why).
bool UnescapeText(const std::string& text, std::string& out, std::string& error);

} // namespace pellix::client
