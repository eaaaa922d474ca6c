// Files the program keeps open and writes durably (the settings store and
// its backup copy), and the few questions about paths the program asks. One
// implementation per platform (posix/file.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix {

// An open file. Move-only; closing it (or destroying it) releases its lock.
class TFile {
public:
    TFile() = default;
    ~TFile() { Close(); }
    TFile(TFile&& other) noexcept;
    TFile& operator=(TFile&& other) noexcept;
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    // Opens an existing file for reading and writing, or creates it with
    // owner-only permissions (whatever the process's defaults); created says
    // which. false when neither worked (LastError() tells why).
    bool OpenOrCreate(const std::string& name, bool& created);
    bool OpenForReading(const std::string& name);
    void Close();
    bool IsOpen() const { return Native != NoFile; }
    // The name the file was opened by.
    const std::string& Name() const { return FileName; }
    // The system's error number of the last open or lock that failed.
    int LastError() const { return Error; }

    // Takes an exclusive lock of the whole file without waiting; false when
    // another holder has it (another process, or another open of the same
    // file in this process): LastError() is then EWOULDBLOCK.
    bool TryLockExclusive();
    // Reads up to count bytes at offset; stops early at the end of the file
    // or at an error. Returns the count read.
    std::size_t ReadAt(std::uint8_t* data, std::size_t count, std::int64_t offset);
    // Writes count bytes at offset. Returns the count written; fewer than
    // count (or -1 when nothing was written) means the write failed
    // (LastError() tells why).
    long WriteAt(const std::uint8_t* data, std::size_t count, std::int64_t offset);
    // Flushes the file's data to the disk; false when that failed
    // (LastError() tells why).
    bool SyncData();

private:
    static constexpr std::intptr_t NoFile = -1;
    std::intptr_t Native = NoFile;
    std::string FileName;
    int Error = 0;
};

// Files and directories the program creates hold ECR data: they are for
// their owner only, whatever umask the program was started with.
//
// Sets the process's file mode creation mask to owner-only (077), so that a
// file created by any code of the process (also a library's temporary file
// of an atomic write) is 0600 or tighter and a directory 0700 or tighter.
void RestrictNewFilesToOwner();
// Creates dir and each missing parent, each new one with mode 0700 exactly;
// existing directories stay as they are. 0 when dir is a directory
// afterwards, else the system's error number.
int CreatePrivateDirectories(const std::string& dir);
// Creates name as an empty file with mode 0600 when it is missing, and takes
// the group's and others' rights from it when it has any (a file of an
// older version). 0, or the system's error number.
int MakeOwnerOnlyFile(const std::string& name);

// Makes the directory entry of a newly created file durable.
void SyncDirectoryOf(const std::string& fileName);

// What stands at the path where the program keeps one of its own files.
enum class TOwnFileState {
    Missing, // nothing there: the program may create it
    Own,     // a regular file of this user (also through a symbolic link to a file in the same directory)
    Refused, // anything else: reason says what ("is a directory", ...)
};
// Looks at path without opening it: a directory, a symbolic link to a place
// outside the path's own directory, something that is no regular file, or a
// file that belongs to another user is Refused with a reason.
TOwnFileState CheckOwnFile(const std::string& path, std::string& reason);

// true when path names a character device (a serial port, a terminal).
bool IsCharacterDevice(const std::string& path);

} // namespace pellix
