// Journal records for the benchmarks: relays of sale lines, as three ECRs
// send them, twenty lines a document.
#pragma once

#include "journal/journal_record.h"

#include <cstdint>

namespace pellix::bench {

inline TJournalRecord SampleRelay(std::uint64_t i) {
    TJournalRecord r;
    r.Type = TJournalType::Relay;
    r.Ecr = static_cast<int>(1 + i % 3);
    r.Serial = 1234567;
    r.Set = 2;
    r.Op = 0x81;
    r.Kind = 3;
    r.Doc = static_cast<std::int64_t>(100000 + i / 20);
    r.Line = static_cast<int>(i % 20);
    r.Text = "2x Milk 1L            1.19  2.38 A"; // a sale line as an ECR sends it
    r.Clients = 2;
    return r;
}

} // namespace pellix::bench
