// TCodeStru: the scrambled settings store (<base>.STG, 1370 bytes: 12-byte key,
// key XOR, scrambled 1353-byte record, checksum little-endian). It holds the
// file open and exclusively locked for its whole life, which is also what keeps
// a second instance of the program out.
#pragma once

#include "app/settings_record.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace pellix {

constexpr std::size_t StoreFileSize = 1370;

class TCodeStru {
public:
    // Create: opens (or creates, owner-only) and locks the file. IsOpen() tells
    // whether that worked; another process holding the file makes it false.
    TCodeStru(const std::string& fileName, TServerSettings& block);
    ~TCodeStru();
    TCodeStru(const TCodeStru&) = delete;
    TCodeStru& operator=(const TCodeStru&) = delete;

    bool IsOpen() const { return Open; }
    // Reads the record when the file is whole and its checksum matches;
    // otherwise leaves the record unchanged. Reports nothing.
    void Load();
    // Writes the record with a new key. Serialized; safe from any thread.
    void Save();

    static bool IsGoodKeyByte(std::uint8_t b);
    void MakeKey();
    void ComputeKeyXor();
    void Scramble(std::uint8_t* buffer, std::size_t count) const;
    static std::uint32_t Checksum(const std::uint8_t* buffer /* SettingsRecordSize bytes */);

    std::uint8_t Key[12] = {};
    std::uint8_t KeyXor = 0;
    std::uint32_t StoredSum = 0;

private:
    TServerSettings& Block;
    std::string FileName;
    int FileHandle = -1;
    bool Open = false;
    std::mutex SaveLock;
};

// The store of the running program, used by code that must save the record
// (closing a document). nullptr when none is installed; SaveSettings() then
// does nothing.
void InstallSettingsStore(TCodeStru* store);
void SaveSettings();

} // namespace pellix
