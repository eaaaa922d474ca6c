// One record of the event journal and its one JSON form.
//
// Every output of the journal (the journal command, and whatever else reads
// it) writes a record with RecordJson, so the field names and their order are
// the same everywhere:
//
//   seq time type ecr serial set op kind doc line text clients result reason
//
// "time" is UTC, ISO 8601 with milliseconds ("2026-12-17T06:30:00.123Z");
// "type", "text", "reason" are strings, the others whole numbers. A field
// that does not apply to a record is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellix {

enum class TJournalType : std::uint8_t {
    Relay,  // a message relayed to clients (ops 0x80 and above)
    Answer, // the final answer to a client's stored request
    Reply,  // the text an ECR was given in answer to its question
    Line,   // the line lost / back, an ECR silent / back, the journal's own events
};

// "relay", "answer", "reply", "line".
const char* JournalTypeName(TJournalType type);
std::optional<TJournalType> JournalTypeFromName(std::string_view name);

struct TJournalRecord {
    std::uint64_t Seq = 0;   // given by the journal
    std::int64_t TimeMs = 0; // ms since 1970-01-01 UTC; 0: the journal sets the time of the append
    TJournalType Type = TJournalType::Line;
    std::optional<int> Ecr;
    std::optional<std::int64_t> Serial;
    std::optional<int> Set;
    std::optional<int> Op;
    std::optional<int> Kind;
    std::optional<std::int64_t> Doc;
    std::optional<int> Line;
    std::optional<std::string> Text; // UTF-8
    std::optional<int> Clients;
    std::optional<int> Result;
    std::optional<std::string> Reason; // UTF-8

    bool operator==(const TJournalRecord&) const = default;
};

// The record as one JSON object on one line (no line feed).
std::string RecordJson(const TJournalRecord& record);
// Appends the JSON object to out (for writers of many records).
void AppendRecordJson(std::string& out, const TJournalRecord& record);

// "2026-12-17T06:30:00.123Z".
std::string FormatUtcTime(std::int64_t msSinceEpoch);
// ms since the epoch of a UTC time written as "YYYY-MM-DD", "YYYY-MM-DDTHH:MM",
// "YYYY-MM-DDTHH:MM:SS" or with ".mmm" (a space may stand for the "T", a
// trailing "Z" is allowed). Nothing when the text is no such time.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

} // namespace pellix
