// Document and line numbers: shared document counter, per-ECR line numbers,
// persistence on close, and what happens at the ends of both ranges.
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "ecr/counters.h"
#include "support/ecr_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace pellix::test {
namespace {

class CountersTest : public TEcrTest {
protected:
    // Runs steps with a settings store installed, then reads what the store
    // file holds into a clean Settings record (no save happens after steps).
    void SavedBy(const std::function<void()>& steps) {
        const std::string file = Dir + "/pellix.STG";
        {
            TCodeStru store(file, Settings);
            ASSERT_TRUE(store.IsOpen());
            InstallSettingsStore(&store);
            steps();
            InstallSettingsStore(nullptr);
        }
        ResetToDefaults(Settings);
        TCodeStru reader(file, Settings);
        ASSERT_TRUE(reader.IsOpen());
        reader.Load();
    }
};

constexpr std::int32_t MaxDoc = std::numeric_limits<std::int32_t>::max();

TEST_F(CountersTest, DocumentNumbersComeFromOneSharedCounter) {
    EXPECT_EQ(CurrentDocNo(5), 1u);
    EXPECT_EQ(Settings.NextDocNo.load(), 2);
    EXPECT_EQ(CurrentDocNo(7), 2u);
    EXPECT_EQ(Settings.NextDocNo.load(), 3);
    // An open document keeps its number.
    EXPECT_EQ(CurrentDocNo(5), 1u);
    EXPECT_EQ(CurrentDocNo(7), 2u);
    EXPECT_EQ(Settings.NextDocNo.load(), 3);
}

TEST_F(CountersTest, LineNumbersCountPerEcrAndPeekTakesNothing) {
    EXPECT_EQ(NextLineNo(5), 1);
    EXPECT_EQ(NextLineNo(5), 2);
    EXPECT_EQ(PeekLineNo(5), 3);
    EXPECT_EQ(PeekLineNo(5), 3);
    EXPECT_EQ(NextLineNo(5), 3);
    EXPECT_EQ(NextLineNo(7), 1) << "another ECR has its own line numbers";
    EXPECT_EQ(Settings.NextDocNo.load(), 1) << "line numbers open no document";
}

TEST_F(CountersTest, CloseWithoutDocumentOpensOneClosesItAndOpensTheNext) {
    Settings.NextDocNo = 10;
    NextLineNo(5);
    NextLineNo(5);
    EXPECT_EQ(CloseDocument(5), 10u);
    EXPECT_EQ(Settings.EcrState[5].DocNo.load(), 11u);
    EXPECT_EQ(Settings.NextDocNo.load(), 12);
    EXPECT_EQ(PeekLineNo(5), 1);
    EXPECT_EQ(CurrentDocNo(5), 11u);
}

TEST_F(CountersTest, CloseDocumentSavesTheSettingsFile) {
    SavedBy([] {
        Settings.NextDocNo = 40;
        CurrentDocNo(5); // 40
        NextLineNo(5);
        EXPECT_EQ(CloseDocument(5), 40u);
    });
    EXPECT_EQ(Settings.NextDocNo.load(), 42);
    EXPECT_EQ(Settings.EcrState[5].DocNo.load(), 41u);
    EXPECT_EQ(Settings.EcrState[5].LineNo.load(), 1);
}

// A number taken for a new document is in the file at once: a crash before
// the document closes cannot give the same number to another ECR's document.
TEST_F(CountersTest, NumberOfANewDocumentIsSavedAtOnce) {
    SavedBy([] {
        Settings.NextDocNo = 70;
        EXPECT_EQ(CurrentDocNo(5), 70u);
    });
    EXPECT_EQ(Settings.NextDocNo.load(), 71);
    EXPECT_EQ(Settings.EcrState[5].DocNo.load(), 70u);
    EXPECT_EQ(CurrentDocNo(7), 71u) << "the next ECR's document gets the next number";
}

TEST_F(CountersTest, OperatorValueIsTakenByTheNextDocumentOpened) {
    EXPECT_EQ(CurrentDocNo(5), 1u);
    Settings.NextDocNo = 1000; // the Offset dialog
    EXPECT_EQ(CurrentDocNo(7), 1000u);
    EXPECT_EQ(CurrentDocNo(5), 1u) << "an open document keeps its number";
    EXPECT_EQ(CloseDocument(5), 1u);
    EXPECT_EQ(CurrentDocNo(5), 1001u);
}

TEST_F(CountersTest, LineNumbersUsedUpCloseTheDocument) {
    Settings.NextDocNo = 70;
    EXPECT_EQ(CurrentDocNo(5), 70u);
    Settings.EcrState[5].LineNo = 65534;
    EXPECT_EQ(NextLineNo(5), 65534);
    EXPECT_EQ(NextLineNo(5), 65535);
    EXPECT_EQ(CurrentDocNo(5), 70u) << "line 65535 still belongs to the open document";
    EXPECT_EQ(PeekLineNo(5), 1);
    EXPECT_EQ(PeekLineNo(5), 1);
    EXPECT_EQ(LogCount("Line numbers of document 70 of ECR 5 used up: document closed"), 0);

    EXPECT_EQ(NextLineNo(5), 1);
    EXPECT_EQ(CurrentDocNo(5), 71u) << "line 1 goes to a new document";
    EXPECT_EQ(NextLineNo(5), 2);
    EXPECT_EQ(Settings.NextDocNo.load(), 72);
    EXPECT_EQ(LogCount("Line numbers of document 70 of ECR 5 used up: document closed"), 1);
}

TEST_F(CountersTest, LineNumbersUsedUpWithoutDocumentNeverRepeatAPair) {
    Settings.EcrState[5].LineNo = 65535;
    EXPECT_EQ(NextLineNo(5), 65535);
    EXPECT_EQ(CurrentDocNo(5), 1u);
    EXPECT_EQ(NextLineNo(5), 1);
    EXPECT_EQ(CurrentDocNo(5), 2u);
}

TEST_F(CountersTest, DocumentNumbersEndAtTheLargestSignedValue) {
    const std::string used_up =
        "No document number left (next document number 0): documents get number 0 until a "
        "new one is set";
    Settings.NextDocNo = MaxDoc - 1;
    EXPECT_EQ(CurrentDocNo(1), static_cast<std::uint32_t>(MaxDoc - 1));
    EXPECT_EQ(CurrentDocNo(2), static_cast<std::uint32_t>(MaxDoc));
    EXPECT_EQ(Settings.NextDocNo.load(), 0) << "the counter must not pass the largest value";

    // Nothing is handed out twice: no document, number 0, one log line.
    EXPECT_EQ(CurrentDocNo(3), 0u);
    EXPECT_EQ(Settings.EcrState[3].DocNo.load(), 0u);
    EXPECT_EQ(CurrentDocNo(4), 0u);
    EXPECT_EQ(CloseDocument(1), static_cast<std::uint32_t>(MaxDoc - 1));
    EXPECT_EQ(CurrentDocNo(1), 0u);
    EXPECT_EQ(Settings.NextDocNo.load(), 0);
    EXPECT_EQ(LogCount(used_up), 1);

    // A new value from the operator: documents are opened again, and a later
    // exhaustion is reported again.
    Settings.NextDocNo = 5;
    EXPECT_EQ(CurrentDocNo(3), 5u);
    EXPECT_EQ(CurrentDocNo(1), 6u);
    Settings.NextDocNo = 0;
    EXPECT_EQ(CurrentDocNo(4), 0u);
    EXPECT_EQ(LogCount(used_up), 2);
}

TEST_F(CountersTest, NegativeCounterHandsOutNothing) {
    EXPECT_EQ(CurrentDocNo(8), 1u);
    Settings.NextDocNo = -3;
    EXPECT_EQ(CurrentDocNo(9), 0u);
    EXPECT_EQ(Settings.NextDocNo.load(), -3);
    EXPECT_EQ(LogCount("No document number left (next document number -3): documents get number 0 until a new "
                       "one is set"),
              1);
}

// The poll thread closes documents while the operator sets a new counter
// value: no number is handed out twice and the operator's value is not lost.
TEST_F(CountersTest, OperatorValueIsNotLostWhileNumbersAreHandedOut) {
    constexpr std::int32_t Operator = 1000000;
    std::atomic<bool> operatorDone{false};
    std::atomic<int> closes{0};
    std::vector<std::uint32_t> numbers;
    std::thread poll([&] {
        int after = 0;
        while (after < 2000) {
            numbers.push_back(CloseDocument(5));
            closes.fetch_add(1);
            if (operatorDone.load())
                ++after;
        }
    });
    std::thread operatorThread([&] {
        while (closes.load() < 100)
            std::this_thread::yield();
        Settings.NextDocNo = Operator;
        operatorDone = true;
    });
    operatorThread.join();
    poll.join();

    std::set<std::uint32_t> unique(numbers.begin(), numbers.end());
    EXPECT_EQ(unique.size(), numbers.size()) << "a document number was handed out twice";
    // Every number taken is returned by the close that follows it, so the
    // operator's value must be among them, and from it on they follow on.
    auto it = unique.find(Operator);
    ASSERT_NE(it, unique.end()) << "the operator's value was overwritten";
    std::uint32_t expect = Operator;
    for (; it != unique.end(); ++it, ++expect)
        ASSERT_EQ(*it, expect);
    EXPECT_LT(*unique.begin(), static_cast<std::uint32_t>(Operator)) << "the close loop ran before the operator";
}

} // namespace
} // namespace pellix::test
