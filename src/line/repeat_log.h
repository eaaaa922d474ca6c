// Log lines of failures that repeat on every poll: the first line of each
// text is written as it is, repeats are only counted, and a text that keeps
// repeating gets at most one summary line a minute. Keeps a log that rotates
// by size from filling up with one line and losing what came before it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pellix {

class TRepeatLog {
public:
    static constexpr std::uint32_t SummaryEveryMs = 60000;

    // Writes text the first time; later calls count it and, once a minute
    // has passed since its last line, write "<text> (N more times in S s)".
    void Write(const std::string& text);
    // Writes the summaries still owed and forgets every text, so that each
    // is written again when it next occurs (e.g. after the line is back).
    void Flush();
    // For a caller that comes by often (the poll loop): a text whose last
    // line is a minute old gets its summary now when it was counted since,
    // although it did not occur again (a storm that ended still has its
    // count written); a text not counted for a minute is forgotten, so that
    // it is written at once when it occurs again.
    void WriteDue();

private:
    struct TEntry {
        std::uint32_t Since = 0; // tick of the text's last line
        std::uint32_t Count = 0; // occurrences since that line
    };
    static void WriteSummary(const std::string& text, const TEntry& entry, std::uint32_t now);

    std::mutex M;
    std::map<std::string, TEntry> Seen;
};

} // namespace pellix
