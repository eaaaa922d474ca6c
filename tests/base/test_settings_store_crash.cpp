// A save cut short at any byte (the process killed mid-save) must leave files
// from which a fresh store loads either the record before the save or the one
// being saved, never the built-in defaults or a mix.
#include "base/settings_store.h"

#include "support/settings_store_ref.h"
#include "support/settings_test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <unistd.h>

namespace pellix {
namespace {

using storeref::Bytes;
using testfiles::ReadBytes;
using testfiles::TTempDir;
using testfiles::WriteBytes;

// Writes through to the file until its byte budget is spent, then nothing
// more: what a killed process leaves. Syncing is skipped (the test cuts the
// process, not the power), which keeps thousands of saves quick.
class TCutIo : public TStoreIo {
public:
    explicit TCutIo(long budget) : Budget(budget) {}
    int WriteAt(TFile& file, const std::uint8_t* data, std::size_t count, std::int64_t offset) override {
        const long n = std::min<long>(static_cast<long>(count), Budget);
        if (n > 0)
            if (const int err = TStoreIo::WriteAt(file, data, static_cast<std::size_t>(n), offset))
                return err;
        Budget -= n;
        Written += n;
        return n == static_cast<long>(count) ? 0 : EIO;
    }
    int Sync(TFile&) override { return Budget > 0 ? 0 : EIO; }
    void SyncDirectoryOf(const std::string&) override {}
    long Budget;
    long Written = 0;
};

// Records the order of writes and syncs, by file name.
class TTraceIo : public TStoreIo {
public:
    int WriteAt(TFile& file, const std::uint8_t* data, std::size_t count, std::int64_t offset) override {
        Ops.push_back("W " + NameOf(file) + " " + std::to_string(count) + "@" + std::to_string(offset));
        return TStoreIo::WriteAt(file, data, count, offset);
    }
    int Sync(TFile& file) override {
        Ops.push_back("S " + NameOf(file));
        return TStoreIo::Sync(file);
    }
    static std::string NameOf(const TFile& file) { return std::filesystem::path(file.Name()).filename().string(); }
    std::vector<std::string> Ops;
};

Bytes Encode(const TServerSettings& s) {
    Bytes b(SettingsRecordSize);
    EncodeSettings(s, b.data());
    return b;
}

void FillSample(TServerSettings& s, int seed) {
    s.ComPort = "COM" + std::to_string(seed);
    s.ServerPassword = "pw" + std::to_string(seed);
    s.NextDocNo = 1000 * seed;
    for (int set = 1; set <= SetCount; ++set)
        s.SetPasswords[set] = std::to_string(seed * 100 + set);
    for (int ecr = 1; ecr <= MaxEcrNo; ++ecr) {
        s.EcrState[ecr].DocNo = static_cast<std::uint32_t>(seed * 100000 + ecr);
        s.EcrState[ecr].LineNo = static_cast<std::uint16_t>(seed + ecr);
        s.EcrState[ecr].SerialNo = seed * 7 + ecr;
        s.EcrState[ecr].Mode = static_cast<std::uint8_t>((seed + ecr) % 4);
    }
}

Bytes Sample(int seed) {
    TServerSettings s;
    FillSample(s, seed);
    return Encode(s);
}

const std::array<std::uint8_t, 12> KeyA{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x12, 0x13, 0x14, 0x15, 0x16};
const std::array<std::uint8_t, 12> KeyB{0x5A, 0xA5, 0x3C, 0xC3, 0x69, 0x96, 0x1E, 0xE1, 0x2D, 0xD2, 0x4B, 0xB4};

Bytes Flipped(Bytes f, std::size_t pos) {
    f[pos] ^= 0x10;
    return f;
}

struct TFiles {
    std::optional<Bytes> Store;  // nullopt: no file
    std::optional<Bytes> Backup; // nullopt: no file
};

class SettingsStoreCrash : public ::testing::Test {
protected:
    TTempDir Dir;
    std::string Name = Dir.File("pellix.STG");
    std::string BackupName = Dir.File("pellix.STB");

    void Put(const TFiles& f) {
        if (f.Store)
            WriteBytes(Name, *f.Store);
        else
            std::filesystem::remove(Name);
        if (f.Backup)
            WriteBytes(BackupName, *f.Backup);
        else
            std::filesystem::remove(BackupName);
    }
    TFiles Take() {
        TFiles f;
        if (std::filesystem::exists(Name))
            f.Store = ReadBytes(Name);
        if (std::filesystem::exists(BackupName))
            f.Backup = ReadBytes(BackupName);
        return f;
    }
    // What a fresh store loads into a record holding the built-in defaults.
    Bytes LoadFresh() {
        TServerSettings s;
        TCodeStru store(Name, s);
        EXPECT_TRUE(store.IsOpen());
        store.Load();
        return Encode(s);
    }
    // Saves `record` with at most `budget` bytes reaching the files.
    long CutSave(const Bytes& record, long budget) {
        TServerSettings s;
        DecodeSettings(record.data(), s);
        TCodeStru store(Name, s);
        EXPECT_TRUE(store.IsOpen());
        TCutIo io(budget);
        store.SetIo(&io);
        store.Save();
        return io.Written;
    }
};

TEST_F(SettingsStoreCrash, SaveWritesBothFilesInTwoSyncedStepsEach) {
    TServerSettings s;
    FillSample(s, 1);
    TCodeStru store(Name, s);
    TTraceIo trace;
    store.SetIo(&trace);
    ASSERT_TRUE(store.Save()); // first run: no good file yet, the copy goes first
    const std::vector<std::string> copyFirst{
        "W pellix.STB 4@1366", "S pellix.STB", "W pellix.STB 1370@0", "S pellix.STB",
        "W pellix.STG 4@1366", "S pellix.STG", "W pellix.STG 1370@0", "S pellix.STG",
    };
    EXPECT_EQ(trace.Ops, copyFirst);

    trace.Ops.clear();
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(trace.Ops, copyFirst);

    // Only the copy is good: the store is written first, the copy stays intact until then.
    WriteBytes(Name, Bytes(100, 0));
    trace.Ops.clear();
    ASSERT_TRUE(store.Save());
    const std::vector<std::string> storeFirst{
        "W pellix.STG 4@1366", "S pellix.STG", "W pellix.STG 1370@0", "S pellix.STG",
        "W pellix.STB 4@1366", "S pellix.STB", "W pellix.STB 1370@0", "S pellix.STB",
    };
    EXPECT_EQ(trace.Ops, storeFirst);
    EXPECT_EQ(storeref::ReadFile(ReadBytes(Name)), Encode(s));
    EXPECT_EQ(storeref::ReadFile(ReadBytes(BackupName)), Encode(s));
}

struct TStartState {
    TFiles Files;
    Bytes Old; // what loads before the save
};

const Bytes Defaults = Encode(TServerSettings{});
const Bytes Older = Sample(1), Old = Sample(2), Next = Sample(3);
const Bytes Tail(64, 0xA7);

// Every starting state a crash or another writer can leave.
const char* const StartNames[] = {
    "BothGood",           "StoreOnly",          "StoreGoodCopyDamaged",
    "StoreGoodCopyShort", "StoreGoodCopyOlder", "StoreDamagedCopyGood",
    "StoreShortCopyGood", "StoreEmptyCopyGood", "StoreLongerCopyGood",
    "FirstRun",
};

TStartState StartState(int index) {
    const Bytes oldFile = storeref::BuildFile(Old, KeyA);
    const Bytes oldFile2 = storeref::BuildFile(Old, KeyB);
    const Bytes olderFile = storeref::BuildFile(Older, KeyB);
    Bytes longOld = oldFile;
    longOld.insert(longOld.end(), Tail.begin(), Tail.end());
    const TStartState states[] = {
        {{oldFile, oldFile2}, Old},
        {{oldFile, std::nullopt}, Old},
        {{oldFile, Flipped(olderFile, 900)}, Old},
        {{oldFile, Bytes(olderFile.begin(), olderFile.begin() + 500)}, Old},
        {{oldFile, olderFile}, Old},
        {{Flipped(olderFile, 40), oldFile}, Old},
        {{Bytes(olderFile.begin(), olderFile.begin() + 800), oldFile}, Old},
        {{Bytes(), oldFile}, Old},
        {{longOld, oldFile2}, Old},
        {{Bytes(), std::nullopt}, Defaults},
    };
    static_assert(std::size(states) == std::size(StartNames));
    return states[index];
}

class SettingsStoreCutSave : public SettingsStoreCrash, public ::testing::WithParamInterface<int> {};

// A save of a new record cut after k bytes, for every k across both files.
TEST_P(SettingsStoreCutSave, LoadsOldOrNewAfterACutAtAnyByte) {
    const TStartState st = StartState(GetParam());
    Put(st.Files);
    ASSERT_EQ(LoadFresh(), st.Old);
    const long total = CutSave(Next, 1L << 30);
    EXPECT_EQ(total, 2 * (4 + 1370)); // each file: the checksum stand-in, then the whole image
    ASSERT_EQ(LoadFresh(), Next);

    // The first file written is the copy, unless only the copy is good.
    // While it is not whole the old record loads; once it is whole and the
    // store no longer holds a good old record, the new one loads. In between
    // (the checksum's last bytes) both are right: a byte of the stand-in can
    // equal the new checksum's byte.
    const bool storeGood = st.Files.Store && storeref::ReadFile(*st.Files.Store);
    const long oldBefore = storeGood ? 1375 : 1370;
    const long newFrom = storeGood ? 1375 : 1374;
    for (long k = 0; k <= total; ++k) {
        Put(st.Files);
        CutSave(Next, k);
        const Bytes got = LoadFresh();
        if (got != st.Old && got != Next) {
            ADD_FAILURE() << "cut after " << k << " bytes loads neither the old nor the new record"
                          << (got == Defaults ? " (defaults)" : "");
        } else if (k < oldBefore) {
            EXPECT_EQ(got, st.Old) << "cut after " << k;
        } else if (k >= newFrom) {
            EXPECT_EQ(got, Next) << "cut after " << k;
        }
        if (st.Files.Store && st.Files.Store->size() > StoreFileSize) {
            const Bytes now = ReadBytes(Name);
            ASSERT_EQ(Bytes(now.begin() + StoreFileSize, now.end()), Tail) << k;
        }
        ASSERT_FALSE(HasFailure()) << "cut after " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(StartStates, SettingsStoreCutSave, ::testing::Range(0, int(std::size(StartNames))),
                         [](const ::testing::TestParamInfo<int>& info) { return StartNames[info.param]; });

class SettingsStoreSecondCut : public SettingsStoreCrash, public ::testing::WithParamInterface<long> {};

// Two crashes in a row: a save cut after k1 bytes, a restart, and a second
// save cut again after any k2. The second must load either what loaded after
// the first crash or its own record.
TEST_P(SettingsStoreSecondCut, LoadsLastOrNew) {
    const long k1 = GetParam();
    const Bytes old = Sample(4), mid = Sample(5), last = Sample(6);
    Put({storeref::BuildFile(old, KeyA), storeref::BuildFile(old, KeyB)});
    CutSave(mid, k1);
    const TFiles crashed = Take();
    const Bytes loaded = LoadFresh();
    ASSERT_TRUE(loaded == old || loaded == mid);
    for (long k2 = 0; k2 <= 2748; ++k2) {
        Put(crashed);
        CutSave(last, k2);
        const Bytes got = LoadFresh();
        ASSERT_TRUE(got == loaded || got == last) << "second cut after " << k2;
    }
}

// First cuts: in the copy's checksum, in the copy, with the copy whole and
// the store untouched, in the store's checksum, in the store, just before the end.
INSTANTIATE_TEST_SUITE_P(FirstCuts, SettingsStoreSecondCut,
                         ::testing::Values(1L, 4L, 700L, 1374L, 1375L, 1378L, 2000L, 2747L),
                         [](const ::testing::TestParamInfo<long>& info) {
                             return "FirstCutAfter" + std::to_string(info.param);
                         });

} // namespace
} // namespace pellix
