// What the server does with an ECR's online message (a block of 8 bytes or
// more): record serial and sequence numbers, settle kept answers, and by the
// message kind relay it, ask a client, hand it to the fiscal printer requests,
// or log it as unknown. Runs in the poll thread on the locked table; what
// happens is returned (TEcrOutcome), nothing is sent from here.
#pragma once

#include "ecr/ecr_outcome.h"
#include "service/request_table.h"

#include <cstdint>
#include <string>

namespace pellix {

// Sequence numbers (field 2): the ECR counts 0..9. A field that is not a
// number counts as 0. A number outside 0..255 is no sequence number at all:
// the kept answers of the ECR are failed (code 22) by that message, LastSeq
// becomes 0 as for a field that is not a number, the field goes back into the
// text as it came, and the message is otherwise handled as usual.
TEcrOutcome HandleOnlineMessage(TTableAccess& table, std::uint8_t ecrNo, const std::string& msg);
bool IsRepeatedBlock(TTableAccess& table, std::uint8_t ecrNo, const std::string& text);
void CompleteKeptAnswer(TTableAccess& table, TEcrOutcome& out, std::uint8_t setNo, std::uint8_t ecrNo,
                        std::uint8_t resCode);
void NotifyClients(TTableAccess& table, TEcrOutcome& out, std::uint8_t setNo, std::uint8_t opCode,
                   const std::string& text, std::uint8_t ecrNo);
// Sends the question to the holder of setNo (and its monitor) and keeps the
// ECR waiting for the reply; nobody holding the set: the ECR is released.
void AskClients(TTableAccess& table, TEcrOutcome& out, std::uint8_t setNo, std::uint8_t opCode, std::string text,
                std::uint8_t ecrNo);

// The integer value of a field: the whole text is an optional sign and
// decimal digits. false (value 0) for anything else, an empty text included;
// values beyond 64 bits saturate.
bool ParseFieldInt(const std::string& text, std::int64_t& value);
// The serial number of an ECR message: field 1 when it is a number that fits
// 32 signed bits, else 0.
std::int32_t SerialNoOf(const std::string& msg);
// Records the serial number of an ECR's answer (its status and online
// blocks) in the ECR's state. When it is another one than that of the ECR's
// previous answer, two ECRs may be set to the same logical number (both
// answer its select, and the messages of one are lost): the log says so,
// once and then at most once a minute with a count, per pair of serial
// numbers. Serial number 0 (none in the block) is not compared.
void NoteEcrSerialNo(TTableAccess& table, std::uint8_t ecrNo, std::int32_t serial);

} // namespace pellix
