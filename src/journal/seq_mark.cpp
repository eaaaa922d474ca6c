#include "journal/seq_mark.h"

#include <cerrno>
#include <cstring>

namespace pellix {

namespace {
constexpr std::uint64_t Pattern = 0x5a3c96e1f00fc3a5ULL;

void Put(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t Get(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}
} // namespace

bool TSeqMark::Open(const std::string& fileName) {
    bool created = false;
    if (!File.OpenOrCreate(fileName, created)) {
        Fault_ = "cannot open " + fileName + ": " + std::strerror(File.LastError());
        return false;
    }
    if (created)
        SyncDirectoryOf(fileName);
    std::uint8_t bytes[32] = {};
    const std::size_t got = File.ReadAt(bytes, sizeof bytes, 0);
    Current = 0;
    CurrentSlot = 1;
    for (std::size_t slot = 0; slot < 2; ++slot) {
        if (got < 16 * (slot + 1))
            break;
        const std::uint64_t mark = Get(bytes + 16 * slot);
        if ((mark ^ Pattern) == Get(bytes + 16 * slot + 8) && mark >= Current) {
            Current = mark;
            CurrentSlot = slot;
        }
    }
    return true;
}

bool TSeqMark::Write(std::uint64_t mark) {
    if (!File.IsOpen()) {
        Fault_ = "the mark file is not open";
        return false;
    }
    std::uint8_t bytes[16];
    Put(bytes, mark);
    Put(bytes + 8, mark ^ Pattern);
    const std::size_t slot = 1 - CurrentSlot;
    errno = 0;
    if (File.WriteAt(bytes, sizeof bytes, static_cast<std::int64_t>(16 * slot)) != static_cast<long>(sizeof bytes) ||
        !File.SyncData()) {
        Fault_ = std::string("writing ") + File.Name() + " failed: " + std::strerror(errno ? errno : EIO);
        return false;
    }
    Current = mark;
    CurrentSlot = slot;
    Fault_.clear();
    return true;
}

} // namespace pellix
