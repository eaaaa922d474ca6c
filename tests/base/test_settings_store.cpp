// The settings store: file layout, key rules, refusal of damaged files, the
// exclusive lock, longer files, saving from several threads.
#include "base/settings_store.h"

#include "support/settings_store_ref.h"
#include "support/settings_test_files.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellix {
namespace {

using storeref::Bytes;
using testfiles::ReadBytes;
using testfiles::TTempDir;
using testfiles::WriteBytes;

Bytes Encode(const TServerSettings& s) {
    Bytes b(SettingsRecordSize);
    EncodeSettings(s, b.data());
    return b;
}

Bytes DefaultImage() {
    TServerSettings d;
    return Encode(d);
}

void FillSample(TServerSettings& s, int seed) {
    s.ComPort = "COM" + std::to_string(seed % 90 + 2);
    s.ComSpeed = LineSpeeds[static_cast<std::size_t>(seed) % LineSpeeds.size()];
    s.IPPort = static_cast<std::uint16_t>(5000 + seed);
    s.ServerPassword = "adm" + std::to_string(seed);
    s.NextDocNo = 1000 + seed;
    for (int set = 1; set <= SetCount; ++set)
        s.SetPasswords[set] = "s" + std::to_string(set * 7 + seed);
    for (int ecr = 1; ecr <= MaxEcrNo; ++ecr) {
        s.EcrState[ecr].DocNo = static_cast<std::uint32_t>(ecr * 1000 + seed);
        s.EcrState[ecr].LineNo = static_cast<std::uint16_t>(ecr + seed);
        s.EcrState[ecr].SerialNo = ecr * 111 + seed;
        s.EcrState[ecr].Mode = static_cast<std::uint8_t>(ecr % 4);
        s.EcrState[ecr].ModeTicks = static_cast<std::uint8_t>(ecr % 16);
    }
}

Bytes Canonical(const Bytes& record) {
    TServerSettings s;
    DecodeSettings(record.data(), s);
    return Encode(s);
}

class SettingsStore : public ::testing::Test {
protected:
    TTempDir Dir;
    std::string Name = Dir.File("pellix.STG");
    std::string Backup = Dir.File("pellix.STB");
};

TEST(SettingsStoreHelpers, GoodKeyBytes) {
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(TCodeStru::IsGoodKeyByte(static_cast<std::uint8_t>(b)), storeref::GoodKeyByte(b)) << b;
    for (std::uint8_t bad : {0x00, 0x0F, 0xF0, 0xFF, 0x01, 0x10, 0x1F, 0xF1, 0x7F, 0xE0})
        EXPECT_FALSE(TCodeStru::IsGoodKeyByte(bad)) << int(bad);
    for (std::uint8_t good : {0x11, 0x77, 0xEE, 0x5A, 0x18, 0x81, 0x3C})
        EXPECT_TRUE(TCodeStru::IsGoodKeyByte(good)) << int(good);
}

TEST(SettingsStoreHelpers, ChecksumWeightsByIndexSquared) {
    Bytes b(SettingsRecordSize, 0);
    EXPECT_EQ(TCodeStru::Checksum(b.data()), 0u);
    b[0] = 0xFF; // weight 0
    EXPECT_EQ(TCodeStru::Checksum(b.data()), 0u);
    b[1] = 3;
    EXPECT_EQ(TCodeStru::Checksum(b.data()), 3u);
    b[1352] = 255;
    EXPECT_EQ(TCodeStru::Checksum(b.data()), 3u + 1352u * 1352u * 255u);
    Bytes all(SettingsRecordSize, 0xFF);
    EXPECT_EQ(TCodeStru::Checksum(all.data()), storeref::Sum(all.data()));
    // 255 * sum of i^2 for i < 1353 exceeds 2^32: the sum wraps.
    const std::uint64_t n = SettingsRecordSize;
    EXPECT_EQ(TCodeStru::Checksum(all.data()), static_cast<std::uint32_t>(255 * ((n - 1) * n * (2 * n - 1) / 6)));
}

TEST_F(SettingsStore, KeysAreGoodAndScramblingIsItsOwnInverse) {
    TServerSettings s;
    TCodeStru store(Name, s);
    ASSERT_TRUE(store.IsOpen());
    std::set<std::vector<std::uint8_t>> seen;
    for (int round = 0; round < 500; ++round) {
        store.MakeKey();
        std::uint8_t x = 0;
        for (std::uint8_t k : store.Key) {
            EXPECT_TRUE(storeref::GoodKeyByte(k)) << int(k);
            x ^= k;
        }
        EXPECT_EQ(store.KeyXor, x);
        EXPECT_TRUE(storeref::GoodKeyByte(store.KeyXor));
        seen.insert(std::vector<std::uint8_t>(store.Key, store.Key + 12));

        Bytes plain = Encode(s);
        Bytes buf = plain;
        store.Scramble(buf.data(), buf.size());
        for (std::size_t i = 0; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], plain[i] ^ store.Key[i % 12] ^ store.KeyXor) << i;
        store.Scramble(buf.data(), buf.size());
        EXPECT_EQ(buf, plain);
    }
    EXPECT_GT(seen.size(), 490u); // keys are drawn anew, not repeated
}

TEST_F(SettingsStore, NewFileIsCreatedEmptyAndOwnerOnly) {
    const mode_t old = ::umask(0);
    {
        TServerSettings s;
        TCodeStru store(Name, s);
        ::umask(old);
        ASSERT_TRUE(store.IsOpen());
        struct stat st {};
        ASSERT_EQ(::stat(Name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_FALSE(std::filesystem::exists(Backup)); // Create reads and writes nothing

        ::umask(0);
        EXPECT_TRUE(store.Save());
        ::umask(old);
        ASSERT_EQ(::stat(Backup.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ::umask(old);
}

TEST_F(SettingsStore, EmptyOrShortFileKeepsTheRecord) {
    TServerSettings sample;
    FillSample(sample, 3);
    Bytes whole =
        storeref::BuildFile(Encode(sample), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x12, 0x13, 0x14, 0x15, 0x16});
    for (std::size_t len : {std::size_t(0), std::size_t(5), std::size_t(12), std::size_t(13), std::size_t(14),
                            std::size_t(700), std::size_t(1365), std::size_t(1366), std::size_t(1369)}) {
        SCOPED_TRACE(len);
        WriteBytes(Name, Bytes(whole.begin(), whole.begin() + static_cast<long>(len)));
        {
            TServerSettings s; // built-in defaults
            TCodeStru store(Name, s);
            ASSERT_TRUE(store.IsOpen());
            store.Load();
            EXPECT_EQ(Encode(s), DefaultImage());
            EXPECT_EQ(s.ComPort, "COM1");
            EXPECT_EQ(s.NextDocNo, 1);
            EXPECT_EQ(s.EcrState[50].LineNo, 1);
        }
        {
            TServerSettings other; // current values, not defaults, stay as well
            FillSample(other, 9);
            const Bytes before = Encode(other);
            TCodeStru store(Name, other);
            store.Load();
            EXPECT_EQ(Encode(other), before);
        }
    }
}

TEST_F(SettingsStore, SaveThenLoadGivesTheRecordBackByteForByte) {
    TServerSettings s;
    FillSample(s, 1);
    s.ServerPassword = "123456789"; // full field
    s.EcrState[99].SerialNo = -1;
    const Bytes want = Encode(s);
    {
        TCodeStru store(Name, s);
        ASSERT_TRUE(store.IsOpen());
        ASSERT_TRUE(store.Save());
        const Bytes file = ReadBytes(Name);
        ASSERT_EQ(file.size(), StoreFileSize);
        EXPECT_TRUE(std::equal(store.Key, store.Key + 12, file.begin()));
        EXPECT_EQ(store.KeyXor, file[12]);
        EXPECT_EQ(store.StoredSum, storeref::GetLE(file, 1366, 4));
        EXPECT_EQ(ReadBytes(Backup), file);
    }
    TServerSettings loaded;
    TCodeStru store(Name, loaded);
    ASSERT_TRUE(store.IsOpen());
    store.Load();
    EXPECT_EQ(Encode(loaded), want);
}

TEST_F(SettingsStore, TwoSavesOfOneRecordDifferOnDiskAndLoadEqual) {
    TServerSettings s;
    FillSample(s, 2);
    TCodeStru store(Name, s);
    ASSERT_TRUE(store.IsOpen());
    ASSERT_TRUE(store.Save());
    const Bytes first = ReadBytes(Name);
    ASSERT_TRUE(store.Save());
    const Bytes second = ReadBytes(Name);
    ASSERT_EQ(first.size(), StoreFileSize);
    ASSERT_EQ(second.size(), StoreFileSize);
    EXPECT_NE(Bytes(first.begin(), first.begin() + 13), Bytes(second.begin(), second.begin() + 13));
    EXPECT_NE(Bytes(first.begin() + 13, first.begin() + 1366), Bytes(second.begin() + 13, second.begin() + 1366));
    const auto a = storeref::ReadFile(first);
    const auto b = storeref::ReadFile(second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, Encode(s));
}

TEST_F(SettingsStore, EachOfTwoSavedFilesLoadsTheSameRecord) {
    TServerSettings s;
    FillSample(s, 2);
    std::vector<Bytes> files;
    {
        TCodeStru store(Name, s);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(store.Save());
            files.push_back(ReadBytes(Name));
        }
    }
    ASSERT_NE(files[0], files[1]);
    for (const Bytes& file : files) {
        std::filesystem::remove(Backup);
        WriteBytes(Name, file);
        TServerSettings loaded;
        TCodeStru reader(Name, loaded);
        reader.Load();
        EXPECT_EQ(Encode(loaded), Encode(s));
    }
}

// One flipped bit in bytes 14..1369 is refused (the record stays); with a good
// backup copy beside it, the copy is loaded instead.
TEST_F(SettingsStore, FlippedBitInCheckedPartIsRefused) {
    TServerSettings saved;
    FillSample(saved, 4);
    Bytes good;
    {
        TCodeStru writer(Name, saved);
        ASSERT_TRUE(writer.Save());
        good = ReadBytes(Name);
    }
    const Bytes backup = ReadBytes(Backup);
    TServerSettings s;
    TCodeStru store(Name, s);
    ASSERT_TRUE(store.IsOpen());
    int flips = 0;
    for (std::size_t pos = 14; pos < StoreFileSize; ++pos) {
        const bool allBits = pos == 14 || pos == 700 || pos == 1365 || pos >= 1366;
        for (int bit = 0; bit < 8; ++bit) {
            if (!allBits && bit != static_cast<int>(pos % 8))
                continue;
            Bytes bad = good;
            bad[pos] ^= static_cast<std::uint8_t>(1u << bit);
            WriteBytes(Name, bad);
            std::filesystem::remove(Backup);
            ResetToDefaults(s);
            store.Load();
            ASSERT_EQ(Encode(s), DefaultImage()) << "byte " << pos << " bit " << bit;
            ++flips;
            if (pos % 97 == 0 || pos >= 1366) {
                WriteBytes(Backup, backup);
                store.Load();
                ASSERT_EQ(Encode(s), Encode(saved)) << "backup, byte " << pos << " bit " << bit;
            }
        }
    }
    EXPECT_EQ(flips, 1356 + 8 * 7 - 7);
}

// Bytes 0..13 are not covered by the checksum. A flipped bit in the key or
// its check byte (0..12) breaks the key's check: the file is damaged, the
// record stays as it was. Byte 13 (the port name's length, weight 0 in the
// checksum) loads changed while the length still fits its field, and is
// damaged when it does not.
TEST_F(SettingsStore, FlippedBitInHeaderIsDamagedOrLoadsChangedInRange) {
    TServerSettings saved;
    FillSample(saved, 5);
    Bytes good;
    {
        TCodeStru writer(Name, saved);
        ASSERT_TRUE(writer.Save());
        good = ReadBytes(Name);
    }
    std::filesystem::remove(Backup);
    const Bytes plain = Encode(saved);
    TServerSettings s;
    TCodeStru store(Name, s);
    for (std::size_t pos = 0; pos <= 13; ++pos) {
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << bit);
            Bytes bad = good;
            bad[pos] ^= mask;
            WriteBytes(Name, bad);
            ResetToDefaults(s);
            const TLoadResult result = store.Load();
            if (pos < 13 || (plain[0] ^ mask) > ComPortMaxLen) {
                EXPECT_EQ(result, TLoadResult::Damaged) << "byte " << pos << " bit " << bit;
                EXPECT_EQ(Encode(s), DefaultImage()) << "byte " << pos << " bit " << bit;
                continue;
            }
            Bytes expect = plain;
            expect[0] ^= mask;
            EXPECT_EQ(result, TLoadResult::Loaded);
            ASSERT_EQ(Encode(s), Canonical(expect)) << "byte " << pos << " bit " << bit;
        }
    }
}

TEST_F(SettingsStore, WrittenKeysAreGoodAndConsistent) {
    TServerSettings s;
    TCodeStru store(Name, s);
    for (int round = 0; round < 30; ++round) {
        s.NextDocNo = round + 1;
        ASSERT_TRUE(store.Save());
        const Bytes file = ReadBytes(Name);
        std::uint8_t x = 0;
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(storeref::GoodKeyByte(file[i])) << round << ":" << i;
            EXPECT_NE(file[i], 0);
            x ^= file[i];
        }
        EXPECT_EQ(file[12], x);
        EXPECT_TRUE(storeref::GoodKeyByte(file[12]));
    }
}

TEST_F(SettingsStore, LongerFileLoadsFromItsStartAndKeepsItsTail) {
    TServerSettings foreign;
    FillSample(foreign, 6);
    Bytes file =
        storeref::BuildFile(Encode(foreign), {0x12, 0x24, 0x48, 0x81, 0x33, 0x66, 0xCC, 0x99, 0x5A, 0xA5, 0x3C, 0xC3});
    Bytes tail(333);
    for (std::size_t i = 0; i < tail.size(); ++i)
        tail[i] = static_cast<std::uint8_t>(i * 7 + 1);
    file.insert(file.end(), tail.begin(), tail.end());
    WriteBytes(Name, file);

    TServerSettings s;
    TCodeStru store(Name, s);
    store.Load();
    EXPECT_EQ(Encode(s), Encode(foreign));
    s.NextDocNo = 424242;
    ASSERT_TRUE(store.Save());
    const Bytes after = ReadBytes(Name);
    ASSERT_EQ(after.size(), StoreFileSize + tail.size());
    EXPECT_EQ(Bytes(after.begin() + StoreFileSize, after.end()), tail);
    const auto rec = storeref::ReadFile(after);
    ASSERT_TRUE(rec);
    EXPECT_EQ(storeref::GetLE(*rec, 21, 4), 424242u);
}

TEST_F(SettingsStore, SecondOpenIsRefusedWhileTheFileIsHeld) {
    TServerSettings s;
    auto first = std::make_unique<TCodeStru>(Name, s);
    ASSERT_TRUE(first->IsOpen());
    {
        TServerSettings t;
        FillSample(t, 1);
        TCodeStru second(Name, t);
        EXPECT_FALSE(second.IsOpen());
        EXPECT_FALSE(second.Save());
        second.Load();
        EXPECT_EQ(t.NextDocNo, 1001); // untouched
    }
    // Another process.
    auto childOpens = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            TServerSettings c;
            TCodeStru store(Name, c);
            ::_exit(store.IsOpen() ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status) == 1;
    };
    EXPECT_FALSE(childOpens());
    first.reset();
    EXPECT_TRUE(childOpens());
    TCodeStru again(Name, s);
    EXPECT_TRUE(again.IsOpen());
}

TEST_F(SettingsStore, CannotOpenWhenTheFileCannotBeCreated) {
    TServerSettings s;
    TCodeStru store(Dir.File("missing-dir/pellix.STG"), s);
    EXPECT_FALSE(store.IsOpen());
    EXPECT_FALSE(store.Save());
    store.Load();
    EXPECT_EQ(Encode(s), DefaultImage());
}

// A file written by another writer, built here field by field.
TEST_F(SettingsStore, LoadsAFileFromAnotherWriter) {
    Bytes r(SettingsRecordSize, 0);
    storeref::PutString(r, 0, 6, "COM3");
    storeref::PutLE(r, 7, 19200, 2);
    storeref::PutLE(r, 9, 4001, 2);
    storeref::PutString(r, 11, 9, "boss");
    storeref::PutLE(r, 21, 777777, 4);
    storeref::PutString(r, storeref::SetPasswordAt(1), 9, "first");
    storeref::PutString(r, storeref::SetPasswordAt(14), 9, "last");
    for (int ecr = 1; ecr <= 99; ++ecr) {
        storeref::PutLE(r, storeref::EcrAt(ecr), 50000 + ecr, 4);
        storeref::PutLE(r, storeref::EcrAt(ecr) + 4, 10 + ecr, 2);
        storeref::PutLE(r, storeref::EcrAt(ecr) + 6, static_cast<std::uint32_t>(-ecr), 4);
        r[storeref::EcrAt(ecr) + 10] = static_cast<std::uint8_t>(ecr % 4);
        r[storeref::EcrAt(ecr) + 11] = static_cast<std::uint8_t>(ecr % 16);
    }
    WriteBytes(Name, storeref::BuildFile(r, {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A}));
    TServerSettings s;
    TCodeStru store(Name, s);
    store.Load();
    EXPECT_EQ(s.ComPort, "COM3");
    EXPECT_EQ(s.ComSpeed, 19200);
    EXPECT_EQ(s.IPPort, 4001);
    EXPECT_EQ(s.ServerPassword, "boss");
    EXPECT_EQ(s.NextDocNo, 777777);
    EXPECT_EQ(s.SetPasswords[1], "first");
    EXPECT_EQ(s.SetPasswords[2], "");
    EXPECT_EQ(s.SetPasswords[14], "last");
    for (int ecr = 1; ecr <= 99; ++ecr) {
        EXPECT_EQ(s.EcrState[ecr].DocNo, 50000u + ecr);
        EXPECT_EQ(s.EcrState[ecr].LineNo, 10 + ecr);
        EXPECT_EQ(s.EcrState[ecr].SerialNo, -ecr);
        EXPECT_EQ(s.EcrState[ecr].Mode, ecr % 4);
        EXPECT_EQ(s.EcrState[ecr].ModeTicks, ecr % 16);
    }
    EXPECT_EQ(Encode(s), r);
}

// Our file, read back here field by field.
TEST_F(SettingsStore, OurFileReadsBackWithAnotherReader) {
    TServerSettings s;
    s.ComPort = "COM9";
    s.ComSpeed = 2400;
    s.IPPort = 65535;
    s.ServerPassword = "p@ss";
    s.NextDocNo = 0x01020304;
    s.SetPasswords[7] = "seven";
    s.EcrState[1].DocNo = 0xFFFFFFFFu;
    s.EcrState[33].LineNo = 65535;
    s.EcrState[33].SerialNo = -123456;
    s.EcrState[99].Mode = emPrn;
    s.EcrState[99].ModeTicks = 15;
    {
        TCodeStru store(Name, s);
        ASSERT_TRUE(store.Save());
    }
    const auto r = storeref::ReadFile(ReadBytes(Name));
    ASSERT_TRUE(r);
    EXPECT_EQ(storeref::GetString(*r, 0, 6), "COM9");
    EXPECT_EQ(storeref::GetLE(*r, 7, 2), 2400u);
    EXPECT_EQ(storeref::GetLE(*r, 9, 2), 65535u);
    EXPECT_EQ(storeref::GetString(*r, 11, 9), "p@ss");
    EXPECT_EQ(storeref::GetLE(*r, 21, 4), 0x01020304u);
    EXPECT_EQ(storeref::GetString(*r, storeref::SetPasswordAt(7), 9), "seven");
    EXPECT_EQ(storeref::GetString(*r, storeref::SetPasswordAt(8), 9), "");
    EXPECT_EQ(storeref::GetLE(*r, storeref::EcrAt(1), 4), 0xFFFFFFFFu);
    EXPECT_EQ(storeref::GetLE(*r, storeref::EcrAt(2) + 4, 2), 1u);
    EXPECT_EQ(storeref::GetLE(*r, storeref::EcrAt(33) + 4, 2), 65535u);
    EXPECT_EQ(storeref::GetLE(*r, storeref::EcrAt(33) + 6, 4), static_cast<std::uint32_t>(-123456));
    EXPECT_EQ((*r)[storeref::EcrAt(99) + 10], 3);
    EXPECT_EQ((*r)[storeref::EcrAt(99) + 11], 15);
    EXPECT_EQ((*r)[6], 0); // padding of ComPort
}

// The copy beside the store never wins over a store that is whole and good,
// even when the copy holds another good record.
TEST_F(SettingsStore, BackupNeverOverridesAGoodStore) {
    TServerSettings older, newer;
    FillSample(older, 10);
    FillSample(newer, 11);
    const std::array<std::uint8_t, 12> key{0x11, 0x12, 0x14, 0x18, 0x21, 0x22, 0x24, 0x28, 0x41, 0x42, 0x44, 0x48};
    WriteBytes(Name, storeref::BuildFile(Encode(newer), key));
    WriteBytes(Backup, storeref::BuildFile(Encode(older), key));
    TServerSettings s;
    {
        TCodeStru store(Name, s);
        store.Load();
        EXPECT_EQ(Encode(s), Encode(newer));
        // A save brings both files to the saved record.
        s.NextDocNo = 5;
        ASSERT_TRUE(store.Save());
    }
    for (const auto& f : {Name, Backup}) {
        const auto r = storeref::ReadFile(ReadBytes(f));
        ASSERT_TRUE(r) << f;
        EXPECT_EQ(storeref::GetLE(*r, 21, 4), 5u) << f;
    }
    // Store damaged: the copy is used.
    Bytes damaged = ReadBytes(Name);
    damaged[500] ^= 0x40;
    WriteBytes(Name, damaged);
    TServerSettings t;
    TCodeStru store(Name, t);
    store.Load();
    EXPECT_EQ(t.NextDocNo, 5);
    EXPECT_EQ(t.ComPort, newer.ComPort);
}

// Whether there was a store to take, as a kind beside the text that says why.
TEST_F(SettingsStore, FaultKindTellsAMissingOrEmptyStoreFromADamagedOne) {
    using TKind = TCodeStru::TFaultKind;
    TServerSettings sample;
    FillSample(sample, 4);
    const Bytes whole =
        storeref::BuildFile(Encode(sample), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x12, 0x13, 0x14, 0x15, 0x16});
    const struct {
        const char* Name;
        std::optional<Bytes> File; // nothing: no file before the open
        TKind Kind;
        const char* Fault;
    } cases[] = {
        {"NoFile", std::nullopt, TKind::Missing, "missing"},
        {"EmptyFile", Bytes{}, TKind::Empty, "empty"},
        {"CutShort", Bytes(whole.begin(), whole.begin() + 700), TKind::Damaged, "cut short (700 of 1370 bytes)"},
        {"Whole", whole, TKind::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(Name);
        std::filesystem::remove(Backup);
        if (c.File)
            WriteBytes(Name, *c.File);
        TServerSettings s;
        TCodeStru store(Name, s);
        ASSERT_TRUE(store.IsOpen());
        store.Load();
        EXPECT_EQ(store.StoreFaultKind(), c.Kind);
        EXPECT_EQ(store.StoreFault(), c.Fault);
    }
}

// Fails one step of a save with its own error, while errno says something
// else (as any later call may leave it).
class TFailingIo : public TStoreIo {
public:
    std::string FailName;
    bool OnSync = false;
    int Error = 0;
    int WriteAt(TFile& file, const std::uint8_t* data, std::size_t count, std::int64_t offset) override {
        const int err = !OnSync && file.Name() == FailName ? Error : TStoreIo::WriteAt(file, data, count, offset);
        errno = EACCES;
        return err;
    }
    int Sync(TFile& file) override {
        const int err = OnSync && file.Name() == FailName ? Error : TStoreIo::Sync(file);
        errno = EACCES;
        return err;
    }
};

TEST_F(SettingsStore, FailedSaveSaysTheErrorOfItsOwnStep) {
    const struct {
        const char* Name;
        bool Backup; // the copy fails, not the store
        bool OnSync;
        int Error;
    } cases[] = {
        {"StoreWrite", false, false, ENOSPC},
        {"StoreSync", false, true, EIO},
        {"BackupWrite", true, false, EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(Name);
        std::filesystem::remove(Backup);
        TServerSettings s;
        TCodeStru store(Name, s);
        ASSERT_TRUE(store.IsOpen());
        TFailingIo io;
        io.FailName = c.Backup ? Backup : Name;
        io.OnSync = c.OnSync;
        io.Error = c.Error;
        store.SetIo(&io);
        EXPECT_FALSE(store.Save());
        EXPECT_EQ(store.LastSaveFault(),
                  "writing " + (c.Backup ? Backup : Name) + " failed: " + std::strerror(c.Error));
        store.SetIo(nullptr);
    }
}

TEST(SettingsStoreNames, BackupNameReplacesTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/pellix/pellix.STG", "/opt/pellix/pellix.STB"},
        {"pellix.STG", "pellix.STB"},
        {"/a/b.c/pellix", "/a/b.c/pellix.STB"},
        {"/a/x.y.STG", "/a/x.y.STB"},
        {"/a/x.STB", "/a/x.STB.STB"},
        {"/a/.hidden", "/a/.hidden.STB"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(TCodeStru::BackupNameFor(in), out) << in;
}

// Saves from two threads while a third changes counters: every file written
// is whole and good, and the last save holds the final values. Under
// ThreadSanitizer this also shows that saving reads the record without races.
TEST_F(SettingsStore, SavesFromSeveralThreadsWhileCountersChange) {
    TServerSettings s;
    TCodeStru store(Name, s);
    ASSERT_TRUE(store.IsOpen());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread counter([&] {
        while (!stop.load()) {
            s.NextDocNo.fetch_add(1);
            s.EcrState[7].LineNo.fetch_add(1);
            s.EcrState[7].ModeTicks.store(15);
        }
    });
    auto saver = [&] {
        for (int i = 0; i < 15; ++i)
            if (!store.Save())
                bad.fetch_add(1);
    };
    std::thread a(saver), b(saver);
    a.join();
    b.join();
    stop = true;
    counter.join();
    EXPECT_EQ(bad.load(), 0);
    ASSERT_TRUE(store.Save());
    const auto r = storeref::ReadFile(ReadBytes(Name));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Encode(s));
    EXPECT_EQ(storeref::ReadFile(ReadBytes(Backup)), r);
}

// A store that fails any of its checks is damaged, whatever its checksum
// says: the good copy is loaded instead (and says why the store was not).
// A good file written by another writer (its own key, unused bytes not
// zero) still loads.
TEST_F(SettingsStore, EachFailedCheckMakesTheStoreLoseToAGoodCopy) {
    const std::array<std::uint8_t, 12> key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
    TServerSettings good;
    FillSample(good, 3);
    const Bytes goodRecord = Encode(good);
    const auto withRecord = [&](const std::function<void(Bytes&)>& change) {
        Bytes r = goodRecord;
        change(r);
        return storeref::BuildFile(r, key);
    };
    const struct {
        const char* Name;
        Bytes File;
        const char* Why; // in StoreFault()
    } cases[] = {
        {"AllZero", Bytes(StoreFileSize, 0), "key byte 0"},
        {"BadKeyByte",
         [&] {
             Bytes f = withRecord([](Bytes&) {});
             f[5] = 0x0F; // checksum of the record part still matches
             return f;
         }(),
         "key byte 5"},
        {"KeyXorWrong",
         [&] {
             Bytes f = withRecord([](Bytes&) {});
             f[12] = static_cast<std::uint8_t>(f[12] ^ 0x11);
             return f;
         }(),
         "check byte"},
        {"SpeedZero", withRecord([](Bytes& r) { storeref::PutLE(r, ComSpeedOffset, 0, 2); }), "line speed 0"},
        {"SpeedUnknown", withRecord([](Bytes& r) { storeref::PutLE(r, ComSpeedOffset, 9601, 2); }), "line speed 9601"},
        {"PortNameTooLong", withRecord([](Bytes& r) { r[ComPortOffset] = 7; }), "serial port name"},
        {"AdminPasswordTooLong", withRecord([](Bytes& r) { r[ServerPasswordOffset] = 10; }), "administrator"},
        {"SetPasswordTooLong", withRecord([](Bytes& r) { r[storeref::SetPasswordAt(14)] = 200; }), "set 14"},
        {"NextDocNegative", withRecord([](Bytes& r) { storeref::PutLE(r, NextDocNoOffset, 0xFFFFFFFFu, 4); }),
         "next document number -1"},
        {"EcrDocTooBig", withRecord([](Bytes& r) { storeref::PutLE(r, storeref::EcrAt(99), 0x80000000u, 4); }),
         "ECR 99: document number"},
        {"EcrModeUnknown", withRecord([](Bytes& r) { r[storeref::EcrAt(1) + 10] = 4; }), "ECR 1: mode 4"},
        {"EcrModeTicksTooMany", withRecord([](Bytes& r) { r[storeref::EcrAt(50) + 11] = 16; }), "ECR 50: mode ticks"},
        {"CutShort", Bytes(goodRecord.begin(), goodRecord.begin() + 700), "cut short"},
    };
    TServerSettings backupSettings;
    FillSample(backupSettings, 9);
    const Bytes backupFile = storeref::BuildFile(Encode(backupSettings), key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteBytes(Name, c.File);
        WriteBytes(Backup, backupFile);
        TServerSettings loaded;
        TCodeStru store(Name, loaded);
        ASSERT_TRUE(store.IsOpen());
        EXPECT_EQ(store.Load(), TLoadResult::FromBackup);
        EXPECT_NE(store.StoreFault().find(c.Why), std::string::npos) << store.StoreFault();
        EXPECT_EQ(store.StoreFaultKind(), TCodeStru::TFaultKind::Damaged);
        EXPECT_EQ(Encode(loaded), Encode(backupSettings)) << "the copy's record was not the one loaded";
        // Without a good copy the store is damaged, not taken.
        std::filesystem::remove(Backup);
        TServerSettings alone;
        FillSample(alone, 1);
        const Bytes before = Encode(alone);
        EXPECT_EQ(store.Load(), c.File.size() == 0 ? TLoadResult::New : TLoadResult::Damaged);
        EXPECT_EQ(Encode(alone), before);
    }

    // Another writer: its own key, text bytes after each length not zero.
    Bytes other = goodRecord;
    other[ComPortOffset + ComPortMaxLen] = 'Z';
    other[storeref::SetPasswordAt(2) + PasswordMaxLen] = '#';
    WriteBytes(Name,
               storeref::BuildFile(other, {0x12, 0x21, 0x34, 0x43, 0x56, 0x65, 0x1E, 0xE1, 0x3C, 0xC3, 0x5A, 0xA5}));
    std::filesystem::remove(Backup);
    TServerSettings loaded;
    TCodeStru store(Name, loaded);
    ASSERT_TRUE(store.IsOpen());
    EXPECT_EQ(store.Load(), TLoadResult::Loaded) << store.StoreFault();
    EXPECT_EQ(loaded.ComSpeed, good.ComSpeed);
    EXPECT_EQ(loaded.SetPasswords[2], good.SetPasswords[2]);
}

} // namespace
} // namespace pellix
