// Document and line numbers: shared document counter, per-ECR line numbers,
// what the settings file covers before a number is passed on (line numbers
// reserved ahead), and what happens at the ends of both ranges.
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "ecr/counters.h"
#include "support/ecr_fixture.h"
#include "support/settings_store_ref.h"
#include "support/virtual_ticks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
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
            TCodeStru store(file, State.Settings);
            ASSERT_TRUE(store.IsOpen());
            State.SetStore(&store);
            steps();
            State.SetStore(nullptr);
        }
        ResetToDefaults(State.Settings);
        TCodeStru reader(file, State.Settings);
        ASSERT_TRUE(reader.IsOpen());
        reader.Load();
    }

    // What the store file holds now for an ECR (read beside the open store).
    struct TFileState {
        std::int32_t NextDocNo = -1;
        std::uint32_t DocNo = 0;
        std::uint16_t LineNo = 0;
    };
    TFileState InFile(int ecrNo) const {
        std::ifstream in(Dir + "/pellix.STG", std::ios::binary);
        const storeref::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto record = storeref::ReadFile(bytes);
        TFileState f;
        if (!record)
            return f;
        f.NextDocNo = static_cast<std::int32_t>(storeref::GetLE(*record, 21, 4));
        f.DocNo = storeref::GetLE(*record, storeref::EcrAt(ecrNo), 4);
        f.LineNo = static_cast<std::uint16_t>(storeref::GetLE(*record, storeref::EcrAt(ecrNo) + 4, 2));
        return f;
    }
};

constexpr std::int32_t MaxDoc = std::numeric_limits<std::int32_t>::max();

TEST_F(CountersTest, DocumentNumbersComeFromOneSharedCounter) {
    EXPECT_EQ(CurrentDocNo(State, 5), 1u);
    EXPECT_EQ(State.Settings.NextDocNo.load(), 2);
    EXPECT_EQ(CurrentDocNo(State, 7), 2u);
    EXPECT_EQ(State.Settings.NextDocNo.load(), 3);
    // An open document keeps its number.
    EXPECT_EQ(CurrentDocNo(State, 5), 1u);
    EXPECT_EQ(CurrentDocNo(State, 7), 2u);
    EXPECT_EQ(State.Settings.NextDocNo.load(), 3);
}

TEST_F(CountersTest, LineNumbersCountPerEcrAndPeekTakesNothing) {
    EXPECT_EQ(NextLineNo(State, 5), 1);
    EXPECT_EQ(NextLineNo(State, 5), 2);
    EXPECT_EQ(PeekLineNo(State, 5), 3);
    EXPECT_EQ(PeekLineNo(State, 5), 3);
    EXPECT_EQ(NextLineNo(State, 5), 3);
    EXPECT_EQ(NextLineNo(State, 7), 1) << "another ECR has its own line numbers";
    EXPECT_EQ(State.Settings.NextDocNo.load(), 1) << "line numbers open no document";
}

TEST_F(CountersTest, CloseWithoutDocumentOpensOneClosesItAndOpensTheNext) {
    State.Settings.NextDocNo = 10;
    NextLineNo(State, 5);
    NextLineNo(State, 5);
    EXPECT_EQ(CloseDocument(State, 5), 10u);
    EXPECT_EQ(State.Settings.EcrState[5].DocNo.load(), 11u);
    EXPECT_EQ(State.Settings.NextDocNo.load(), 12);
    EXPECT_EQ(PeekLineNo(State, 5), 1);
    EXPECT_EQ(CurrentDocNo(State, 5), 11u);
}

TEST_F(CountersTest, CloseDocumentIsSavedByTheNextSaveOfTakenNumbers) {
    SavedBy([this] {
        State.Settings.NextDocNo = 40;
        CurrentDocNo(State, 5); // 40
        NextLineNo(State, 5);
        EXPECT_TRUE(SaveTakenNumbers(State));
        EXPECT_EQ(CloseDocument(State, 5), 40u);
        EXPECT_TRUE(SaveTakenNumbers(State)) << "a close is always due";
        EXPECT_FALSE(SaveTakenNumbers(State)) << "nothing new taken";
    });
    EXPECT_EQ(State.Settings.NextDocNo.load(), 42);
    EXPECT_EQ(State.Settings.EcrState[5].DocNo.load(), 41u);
    // The new document's lines are reserved up to the mark.
    EXPECT_EQ(State.Settings.EcrState[5].LineNo.load(), 1 + LineReserve);
}

// A number taken for a new document is due at once: a crash before the
// document closes cannot give the same number to another ECR's document.
TEST_F(CountersTest, NumberOfANewDocumentIsDueAtOnce) {
    SavedBy([this] {
        State.Settings.NextDocNo = 70;
        EXPECT_EQ(CurrentDocNo(State, 5), 70u);
        EXPECT_TRUE(SaveTakenNumbers(State));
    });
    EXPECT_EQ(State.Settings.NextDocNo.load(), 71);
    EXPECT_EQ(State.Settings.EcrState[5].DocNo.load(), 70u);
    EXPECT_EQ(CurrentDocNo(State, 7), 71u) << "the next ECR's document gets the next number";
}

// Line numbers are reserved LineReserve at a time: a save is due when a line
// passes the mark, and the file's line number is always above every line
// handed out, so numbering after a crash (from the file) never repeats one.
TEST_F(CountersTest, FileCoversEveryLineHandedOutWithOneSavePerReserve) {
    const std::string file = Dir + "/pellix.STG";
    TCodeStru store(file, State.Settings);
    ASSERT_TRUE(store.IsOpen());
    State.SetStore(&store);
    State.Settings.NextDocNo = 500;
    ASSERT_EQ(CurrentDocNo(State, 5), 500u);
    ASSERT_TRUE(SaveTakenNumbers(State));

    struct TStep {
        int Lines;           // lines taken in this step
        bool CloseFirst;     // the document is closed before them
        int SavesExpected;   // saves due among them (the close's included)
        std::uint32_t DocNo; // the document they belong to
    };
    const TStep steps[] = {
        {1, false, 1, 500},               // line 1 passes the mark of a fresh record (1): mark 102
        {LineReserve, false, 0, 500},     // lines 2..101 stay below it
        {2 * LineReserve, false, 2, 500}, // lines 102..301 pass it twice (marks 203, 304)
        {LineReserve, true, 1, 501},      // a close reserves the new document's lines 1..100: its own save only
        {LineReserve + 1, true, 2, 502},  // one line beyond the close's reservation
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE("step of " + std::to_string(step.Lines) + " lines" + (step.CloseFirst ? " after a close" : ""));
        int saves = 0;
        if (step.CloseFirst) {
            CloseDocument(State, 5);
            saves += SaveTakenNumbers(State);
        }
        for (int i = 0; i < step.Lines; ++i) {
            const std::uint16_t line = NextLineNo(State, 5);
            saves += SaveTakenNumbers(State);
            const TFileState f = InFile(5);
            ASSERT_EQ(f.DocNo, CurrentDocNo(State, 5));
            ASSERT_EQ(f.DocNo, step.DocNo);
            ASSERT_GT(f.LineNo, line) << "line " << line << " handed out but not covered by the file";
            ASSERT_GT(f.NextDocNo, static_cast<std::int32_t>(f.DocNo));
        }
        EXPECT_EQ(saves, step.SavesExpected);
    }
    State.SetStore(nullptr);
}

// After a crash the record comes from the file: numbering goes on above the
// mark (a gap), never below it. A clean stop gives the reserve back first.
TEST_F(CountersTest, AfterACrashLinesGoOnAboveTheMarkAndAfterACleanStopWithoutGap) {
    const std::string file = Dir + "/pellix.STG";
    std::vector<std::uint16_t> before;
    {
        TCodeStru store(file, State.Settings);
        ASSERT_TRUE(store.IsOpen());
        State.SetStore(&store);
        CurrentDocNo(State, 5);
        for (int i = 0; i < 5; ++i) {
            before.push_back(NextLineNo(State, 5));
            SaveTakenNumbers(State);
        }
        State.SetStore(nullptr);
    } // a crash: nothing more is saved
    ResetToDefaults(State.Settings);
    {
        TCodeStru store(file, State.Settings);
        ASSERT_TRUE(store.IsOpen());
        store.Load();
        EXPECT_EQ(CurrentDocNo(State, 5), 1u);
        const std::uint16_t next = NextLineNo(State, 5);
        EXPECT_EQ(next, 2 + LineReserve) << "goes on at the mark set by line 1";
        EXPECT_GT(next, before.back());
        EXPECT_EQ(NextLineNo(State, 5), 3 + LineReserve);
        // A clean stop: the reserve is given back and saved.
        ReleaseReservedLines(State);
        ASSERT_TRUE(store.Save());
    }
    ResetToDefaults(State.Settings);
    TCodeStru store(file, State.Settings);
    ASSERT_TRUE(store.IsOpen());
    store.Load();
    EXPECT_EQ(NextLineNo(State, 5), 4 + LineReserve) << "no gap after a clean stop";
}

TEST_F(CountersTest, OperatorValueIsTakenByTheNextDocumentOpened) {
    EXPECT_EQ(CurrentDocNo(State, 5), 1u);
    State.Settings.NextDocNo = 1000; // the Offset dialog
    EXPECT_EQ(CurrentDocNo(State, 7), 1000u);
    EXPECT_EQ(CurrentDocNo(State, 5), 1u) << "an open document keeps its number";
    EXPECT_EQ(CloseDocument(State, 5), 1u);
    EXPECT_EQ(CurrentDocNo(State, 5), 1001u);
}

TEST_F(CountersTest, LineNumbersUsedUpCloseTheDocument) {
    State.Settings.NextDocNo = 70;
    EXPECT_EQ(CurrentDocNo(State, 5), 70u);
    State.Settings.EcrState[5].LineNo = 65534;
    EXPECT_EQ(NextLineNo(State, 5), 65534);
    EXPECT_EQ(NextLineNo(State, 5), 65535);
    EXPECT_EQ(CurrentDocNo(State, 5), 70u) << "line 65535 still belongs to the open document";
    EXPECT_EQ(PeekLineNo(State, 5), 1);
    EXPECT_EQ(PeekLineNo(State, 5), 1);
    EXPECT_EQ(LogCount("Line numbers of document 70 of ECR 5 used up: document closed"), 0);

    EXPECT_EQ(NextLineNo(State, 5), 1);
    EXPECT_EQ(CurrentDocNo(State, 5), 71u) << "line 1 goes to a new document";
    EXPECT_EQ(NextLineNo(State, 5), 2);
    EXPECT_EQ(State.Settings.NextDocNo.load(), 72);
    EXPECT_EQ(LogCount("Line numbers of document 70 of ECR 5 used up: document closed"), 1);
}

TEST_F(CountersTest, LineNumbersUsedUpWithoutDocumentNeverRepeatAPair) {
    State.Settings.EcrState[5].LineNo = 65535;
    EXPECT_EQ(NextLineNo(State, 5), 65535);
    EXPECT_EQ(CurrentDocNo(State, 5), 1u);
    EXPECT_EQ(NextLineNo(State, 5), 1);
    EXPECT_EQ(CurrentDocNo(State, 5), 2u);
}

TEST_F(CountersTest, DocumentNumbersEndAtTheLargestSignedValue) {
    const std::string used_up =
        "No document number left (next document number 0): documents get number 0 until a "
        "new one is set";
    State.Settings.NextDocNo = MaxDoc - 1;
    EXPECT_EQ(CurrentDocNo(State, 1), static_cast<std::uint32_t>(MaxDoc - 1));
    EXPECT_EQ(CurrentDocNo(State, 2), static_cast<std::uint32_t>(MaxDoc));
    EXPECT_EQ(State.Settings.NextDocNo.load(), 0) << "the counter must not pass the largest value";

    // Nothing is handed out twice: no document, number 0, one log line.
    EXPECT_EQ(CurrentDocNo(State, 3), 0u);
    EXPECT_EQ(State.Settings.EcrState[3].DocNo.load(), 0u);
    EXPECT_EQ(CurrentDocNo(State, 4), 0u);
    EXPECT_EQ(CloseDocument(State, 1), static_cast<std::uint32_t>(MaxDoc - 1));
    EXPECT_EQ(CurrentDocNo(State, 1), 0u);
    EXPECT_EQ(State.Settings.NextDocNo.load(), 0);
    EXPECT_EQ(LogCount(used_up), 1);

    // A new value from the operator: documents are opened again, and a later
    // exhaustion is reported again.
    State.Settings.NextDocNo = 5;
    EXPECT_EQ(CurrentDocNo(State, 3), 5u);
    EXPECT_EQ(CurrentDocNo(State, 1), 6u);
    State.Settings.NextDocNo = 0;
    EXPECT_EQ(CurrentDocNo(State, 4), 0u);
    EXPECT_EQ(LogCount(used_up), 2);
}

TEST_F(CountersTest, NegativeCounterHandsOutNothing) {
    EXPECT_EQ(CurrentDocNo(State, 8), 1u);
    State.Settings.NextDocNo = -3;
    EXPECT_EQ(CurrentDocNo(State, 9), 0u);
    EXPECT_EQ(State.Settings.NextDocNo.load(), -3);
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
            numbers.push_back(CloseDocument(State, 5));
            closes.fetch_add(1);
            if (operatorDone.load())
                ++after;
        }
    });
    std::thread operatorThread([&] {
        while (closes.load() < 100)
            std::this_thread::yield();
        State.Settings.NextDocNo = Operator;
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

// Store writes that fail as on a disk remounted read-only, while Fail is set.
class TReadOnlyIo : public TStoreIo {
public:
    std::atomic<bool> Fail{false};
    int WriteAt(TFile& file, const std::uint8_t* data, std::size_t count, std::int64_t offset) override {
        return Fail.load() ? EROFS : TStoreIo::WriteAt(file, data, count, offset);
    }
    int Sync(TFile& file) override { return Fail.load() ? EROFS : TStoreIo::Sync(file); }
};

// Saves fail (EROFS) while two ECRs' messages take lines and close
// documents as the poll thread handles them: an ECR is selected only when
// NumbersCovered says so, and its numbers are saved after. Then the process
// dies (the store is dropped: nothing more reaches the file) and starts
// again from what the file holds, 30 times over: no (document, line) pair
// and no new document number is handed out twice. The failure is logged
// once, then once a minute with a count.
TEST_F(CountersTest, NoNumberBeyondTheSavedMarksWhileSavesFailAcrossKills) {
    TVirtualTime clock(1000);
    const std::string file = Dir + "/pellix.STG";
    std::set<std::pair<std::uint32_t, std::uint16_t>> handed;
    std::set<std::uint32_t> opened;
    int repeats = 0, selected = 0, held = 0, selectedWhileFailing = 0;
    TReadOnlyIo io;
    // One message of ecr as the poll thread handles it.
    const auto message = [&](int ecr, bool close) {
        const bool failing = NumberSavesFailing(State);
        if (!NumbersCovered(State, ecr)) {
            ++held;
            return;
        }
        ++selected;
        selectedWhileFailing += failing && io.Fail.load();
        const std::uint32_t before = State.Settings.EcrState[ecr].DocNo.load();
        const std::uint16_t line = NextLineNo(State, ecr);
        const std::uint32_t doc = close ? CloseDocument(State, ecr) : CurrentDocNo(State, ecr);
        repeats += !handed.emplace(doc, line).second;
        for (std::uint32_t d : {before == 0 ? doc : 0u, close ? State.Settings.EcrState[ecr].DocNo.load() : 0u})
            if (d != 0)
                repeats += !opened.insert(d).second;
        SaveTakenNumbers(State);
    };
    constexpr int Cycles = 30;
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ResetToDefaults(State.Settings);
        ReleaseReservedLines(State); // a new process knows nothing of the file yet
        TCodeStru store(file, State.Settings);
        ASSERT_TRUE(store.IsOpen());
        if (cycle == 0)
            State.Settings.NextDocNo = 100;
        else
            ASSERT_EQ(store.Load(), TLoadResult::Loaded);
        store.SetIo(&io);
        State.SetStore(&store);
        io.Fail = false;
        const int heldBefore = held;
        for (int i = 0; i < 5 + cycle % 7; ++i)
            message(5 + i % 2, (i + cycle) % 4 == 3);
        EXPECT_EQ(held, heldBefore) << "held while saves work";
        io.Fail = true;
        const int selectedBefore = selected;
        for (int i = 0; i < (cycle == 0 ? 400 : 20); ++i) {
            message(5 + i % 2, (i + cycle) % 3 == 2);
            VirtualSleep(250);
        }
        // Messages go on until a save is needed (the numbers are within the
        // marks), not one after a save failed.
        EXPECT_TRUE(NumberSavesFailing(State));
        EXPECT_LT(selected - selectedBefore, 10);
        if (cycle == 0) {
            // 100 s of failed saves: the first line and one a minute after.
            const auto lines = LogTexts();
            const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("Settings not saved (writing ", 0) == 0 &&
                       l.find("Read-only file system") != std::string::npos;
            });
            EXPECT_GE(failures, 1);
            EXPECT_LE(failures, 2) << "the failure floods the log";
        }
        State.SetStore(nullptr);
        store.SetIo(nullptr);
    } // killed at the end of each cycle: nothing more is saved
    std::printf("numbers repeated across %d failing-save-then-kill cycles: %d (of %zu lines handed out)\n", Cycles,
                repeats, handed.size());
    EXPECT_EQ(repeats, 0);
    EXPECT_EQ(selectedWhileFailing, 0);
    EXPECT_GT(held, Cycles);
}

TEST_F(CountersTest, LineGoesOnWhenSavingWorksAgain) {
    TVirtualTime clock(1000);
    TReadOnlyIo io;
    TCodeStru store(Dir + "/pellix.STG", State.Settings);
    ASSERT_TRUE(store.IsOpen());
    store.SetIo(&io);
    State.SetStore(&store);
    io.Fail = true;
    EXPECT_FALSE(NumbersCovered(State, 3));
    EXPECT_TRUE(NumberSavesFailing(State));
    io.Fail = false;
    EXPECT_FALSE(NumbersCovered(State, 3)) << "tried again at once, not after a pause";
    VirtualSleep(SaveRetryMs);
    EXPECT_TRUE(NumbersCovered(State, 3));
    EXPECT_FALSE(NumberSavesFailing(State));
    EXPECT_EQ(LogCount("Settings saved again after 1 failed saves: numbers are handed out again and the line goes on"),
              1);
    State.SetStore(nullptr);
    store.SetIo(nullptr);
}

} // namespace
} // namespace pellix::test
