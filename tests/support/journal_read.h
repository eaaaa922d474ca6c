// The records of a journal file as a test reads them: oldest first, a failed
// open or read counted as a test failure.
#pragma once

#include "journal/journal.h"
#include "journal/journal_record.h"

#include <gtest/gtest.h>

#include <map>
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

// Every record of the journal in a data directory as its JSON (what the
// web stream and the MQTT publisher carry), by seq.
inline std::map<long long, std::string> JournalJsonBySeq(const std::string& dataDir) {
    std::map<long long, std::string> out;
    for (const TJournalRecord& r : ReadJournalFile(dataDir + "/pellix-journal.db"))
        out[static_cast<long long>(r.Seq)] = RecordJson(r);
    return out;
}

} // namespace pellix::test
