// A text file that lines are appended to, each line whole or not at all.
#pragma once

#include <cstdint>
#include <string>

namespace pellix {

class TAppendFile {
public:
    TAppendFile() = default;
    ~TAppendFile();
    TAppendFile(const TAppendFile&) = delete;
    TAppendFile& operator=(const TAppendFile&) = delete;

    // Opens name for appending, creating it when missing. 0 or the system's
    // error number. A limit on the file's size shows as a failed append, it
    // never ends the process.
    int Open(const std::string& name);
    bool IsOpen() const { return Fd >= 0; }
    // 0 or the system's error number; the file is closed either way.
    int Close();
    // The file's size now (0 when not open).
    std::int64_t Size() const;
    // Appends data with a single write; flushing it to disk is left to a
    // TAppendFileSync. When the system took only part of it (a full disk),
    // the part is cut off again, so the file ends as before. 0 or the
    // system's error number.
    int AppendWhole(const std::string& data);
    // Flushes the file's data to disk; 0 or the system's error number.
    int Sync();

private:
    friend class TAppendFileSync;
    int Fd = -1;
};

// A handle of its own on an open append file, to flush it to disk without
// holding the file's owner: the owner may write, close or reopen the file
// meanwhile, and what it wrote before stays covered.
class TAppendFileSync {
public:
    explicit TAppendFileSync(const TAppendFile& file);
    ~TAppendFileSync();
    TAppendFileSync(const TAppendFileSync&) = delete;
    TAppendFileSync& operator=(const TAppendFileSync&) = delete;
    // Flushes the file's data to disk; 0 or the system's error number.
    int Sync();

private:
    int Fd = -1;
};

// The system's text for an error number ("No space left on device").
std::string SystemErrorText(int err);

} // namespace pellix
