// The journal's high mark: a small side file (<journal>.seq) that says how far
// sequence numbers may have been handed out. The journal reserves numbers in
// blocks and writes the end of the block here, durably, before it hands out
// a number of that block; so every number ever given is at or below the mark,
// even when the journal itself is later lost or damaged, and a new journal
// starts above it.
//
// Layout: two 16-byte slots, each the mark (u64 LE) and the mark XOR a fixed
// pattern. A write replaces the slot that does not hold the current mark and
// is synced; a write cut short spoils at most that slot, so the larger mark of
// the slots that check is always one that was written whole.
#pragma once

#include "platform/file.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix {

class TSeqMark {
public:
    // Opens (or creates, owner-only) the file; false when that failed (Fault()).
    bool Open(const std::string& fileName);
    // The mark read at Open: 0 when the file is new or no slot checks.
    std::uint64_t Mark() const { return Current; }
    // Writes mark durably; false (Fault()) when the write or the sync failed.
    bool Write(std::uint64_t mark);
    const std::string& Fault() const { return Fault_; }

private:
    TFile File;
    std::uint64_t Current = 0;
    std::size_t CurrentSlot = 1;
    std::string Fault_;
};

} // namespace pellix
