// The records of a journal file as a test reads them: oldest first, a failed
// open or read counted as a test failure.
#pragma once

#include "journal/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellix::test {

inline std::vector<TJournalRecord> ReadJournalFile(const std::string& file, const TJournalQuery& query = {},
                                                   TJournalGap* gapOut = nullptr) {
    std::vector<TJournalRecord> out;
    TJournalReader reader;
    std::string fault;
    if (!reader.Open(file, fault)) {
        ADD_FAILURE() << "cannot open the journal " << file << ": " << fault;
        return out;
    }
    TJournalGap gap;
    EXPECT_TRUE(reader.Query(
        query,
        [&](const TJournalRecord& r) {
            out.push_back(r);
            return true;
        },
        gap, fault))
        << fault;
    if (gapOut != nullptr)
        *gapOut = gap;
    return out;
}

} // namespace pellix::test
