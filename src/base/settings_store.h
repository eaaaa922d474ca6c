// TCodeStru: the scrambled settings store (<base>.STG, 1370 bytes: 12-byte key,
// key XOR, scrambled 1353-byte record, checksum little-endian). It holds the
// file open and exclusively locked for its whole life, which is also what keeps
// a second instance of the program out.
//
// File layout:
//      0  Key       12 bytes, each a good key byte (IsGoodKeyByte)
//     12  KeyXor    XOR of the 12 key bytes, itself a good key byte
//     13  record    1353 bytes, byte i = record[i] ^ Key[i % 12] ^ KeyXor
//   1366  checksum  u32 LE, sum of i*i*S[i] (i = 0..1352, S = scrambled record) mod 2^32
// Bytes after 1370 are not part of the store and are left alone.
//
// Crash safety: every Save first writes a complete copy beside the store
// (the same name with the extension ".STB", owner-only permissions), so that
// at every moment one of the two files holds either the previous or the new
// record. Each of the two files is rewritten in place in two synced steps: its
// checksum is first replaced by a value that matches none of the states the
// following rewrite passes through, then the whole image is written. A file cut
// short at any byte therefore either still is the old image, or is the new one,
// or fails its checksum. The file that currently holds the only good copy is
// always written last. Load takes the store when it passes its checks (whole,
// 12 good key bytes and their XOR, matching checksum, every field of the
// record in the ranges of settings_rules.h), and the copy only otherwise, so an old copy never wins over a good
// store. The store's format is unchanged; other programs that read or write
// only the .STG file work with it as before.
//
// Damage: when the store is not new (a new store is an empty file with no
// copy beside it) and neither it nor the copy passes its checks, Load says
// so and changes nothing; the program then must not go on with a guess, and
// KeepDamagedCopies puts time-stamped copies of both files aside before
// anyone may write over them.
#pragma once

#include "base/settings_record.h"
#include "platform/file.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pellix {

constexpr std::size_t StoreFileSize = 1370;
constexpr std::size_t StoreHeaderSize = 13;
constexpr std::size_t StoreChecksumOffset = StoreHeaderSize + SettingsRecordSize; // 1366

// The file operations Save uses. The default is the file's own (TFile);
// tests substitute one that stops after a number of bytes, to see what a save
// cut short by a crash leaves behind.
class TStoreIo {
public:
    virtual ~TStoreIo() = default;
    // Writes count bytes at offset. Returns 0 when all were written, else
    // the system's error number of the failure (EIO when it gave none).
    virtual int WriteAt(TFile& file, const std::uint8_t* data, std::size_t count, std::int64_t offset);
    // Flushes the file's data to disk; 0, or the system's error number.
    virtual int Sync(TFile& file);
    // Makes a newly created file's directory entry durable.
    virtual void SyncDirectoryOf(const std::string& fileName);
};

// What Load found.
enum class TLoadResult {
    Loaded,     // the store was whole and matched
    FromBackup, // the store did not, the copy did
    New,        // an empty store and no copy: the first start
    Damaged,    // neither file passes its checks (the record is unchanged)
    NotOpen,
};

class TCodeStru {
public:
    // Create: opens (or creates, permissions 0600) the file and locks it
    // (exclusive advisory lock). IsOpen() tells whether that worked; another
    // process, or another TCodeStru of this process, holding the file makes it
    // false. Reads nothing.
    TCodeStru(const std::string& fileName, TServerSettings& block);
    // For reading only, beside a holder of the lock (a running server): opens
    // an existing file without locking it. Load works (a store cut by a save
    // in progress is taken from its copy); Save does nothing and returns
    // false.
    struct TReadOnly {};
    TCodeStru(const std::string& fileName, TServerSettings& block, TReadOnly);
    // Closes the file, which releases the lock.
    ~TCodeStru();
    TCodeStru(const TCodeStru&) = delete;
    TCodeStru& operator=(const TCodeStru&) = delete;

    bool IsOpen() const { return Open; }
    // Why the file is not open: 0 when it is, InUseError when another holder
    // has it locked, else the system's error number of the failed open.
    int OpenError() const { return OpenErrno; }
    static const int InUseError;
    // Reads the record when the store passes its checks (whole, good key bytes,
    // matching checksum, every field in range), else
    // from the backup copy when that is whole and matches; otherwise leaves
    // the record unchanged. Writes nothing.
    TLoadResult Load();
    // Why the last Load did not take the store: "missing" (created by this
    // open), "empty", "cut short (...)", a bad key, a checksum that does not
    // match, a field out of range; empty when it took it. BackupFault: the
    // same of the copy, when Load looked at it.
    const std::string& StoreFault() const { return StoreFault_; }
    // The same as a kind: there was no store to take (Missing, Empty), or
    // the one there failed its checks (Damaged), or it was taken (None).
    enum class TFaultKind : unsigned char { None, Missing, Empty, Damaged };
    TFaultKind StoreFaultKind() const { return StoreFaultKind_; }
    const std::string& BackupFault() const { return BackupFault_; }
    // Time-stamped copies of the store and of its backup copy (when there is
    // one): "<file>.damaged-YYYYMMDD-HHMMSS", owner-only, synced. A file
    // already kept with the same bytes is not copied again. The files
    // themselves stay as they are. Returns the names of the copies (kept
    // now or before); a copy that could not be written is left out and
    // logged.
    // withBackup false: of the store only (its copy is good).
    std::vector<std::string> KeepDamagedCopies(bool withBackup = true);
    // Writes the record with a new key: the backup copy, then the store (or
    // the other way round when only the copy is good), each synced to disk.
    // Serialized; safe from any thread while other threads change the
    // record's atomic counters. Does nothing and returns false when the store
    // is not open; returns false (and writes a log line) when a write or sync
    // failed.
    bool Save();
    // As Save; quiet: a failure is not logged (the caller says it, e.g.
    // once and then once a minute).
    bool Save(bool quiet);
    // What made the last failed Save fail ("writing /d/pellix.STG failed:
    // Read-only file system"); empty after a Save that worked.
    std::string LastSaveFault() const;

    static bool IsGoodKeyByte(std::uint8_t b);
    // New random key: 12 good key bytes (1..255) whose XOR is good too.
    void MakeKey();
    void ComputeKeyXor();
    // XORs count bytes with Key[i % 12] ^ KeyXor; applying it twice restores them.
    void Scramble(std::uint8_t* buffer, std::size_t count) const;
    static std::uint32_t Checksum(const std::uint8_t* buffer /* SettingsRecordSize bytes */);

    // The backup copy's name: fileName with its extension replaced by ".STB"
    // (appended when it has none, or when that would give fileName itself).
    static std::string BackupNameFor(const std::string& fileName);
    const std::string& BackupFileName() const { return BackupName; }

    // Test seam: the I/O that Save uses (nullptr: the default).
    void SetIo(TStoreIo* io);

    std::uint8_t Key[12] = {};
    std::uint8_t KeyXor = 0;
    std::uint32_t StoredSum = 0;

private:
    struct TImage;
    bool WriteImage(TFile& file, const TImage& old, const std::uint8_t* image, int& error);
    std::uint32_t ChoosePoison(const TImage& old, const std::uint8_t* image);

    TServerSettings& Block;
    std::string FileName;
    std::string BackupName;
    TFile File;
    bool Open = false;
    bool ReadOnly = false;
    bool Created = false;
    int OpenErrno = 0;
    std::string StoreFault_;
    TFaultKind StoreFaultKind_ = TFaultKind::None;
    std::string BackupFault_;
    TStoreIo* Io = nullptr;
    mutable std::mutex SaveLock;
    std::string SaveFault;
};

// A name no file has yet for a damaged file's copy kept aside:
// "<fileName>.damaged-YYYYMMDD-HHMMSS" (local time), "-2", "-3"... added
// when that is taken.
std::string DamagedCopyName(const std::string& fileName);

} // namespace pellix
