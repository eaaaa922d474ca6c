#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellix::fuzz {

void Check(bool cond, const char* what) {
    if (cond)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

void CheckSys(bool cond, const char* what) {
    if (cond)
        return;
    const int e = errno;
    std::fprintf(stderr, "fuzz check failed: %s (errno %d: %s)\n", what, e, std::strerror(e));
    std::abort();
}

std::uint8_t TInput::Byte() { return Pos < Size ? Data[Pos++] : 0; }

std::string TInput::Bytes(std::size_t n) {
    const std::size_t take = Pos < Size ? std::min(n, Size - Pos) : 0;
    std::string s(reinterpret_cast<const char*>(Data) + Pos, take);
    Pos += take;
    return s;
}

int TPlaybackPort::ReadByte(std::uint8_t& byte, int timeoutMs) {
    if (Pos < In.size()) {
        if (!GapDone && Pos == GapAt && GapMs > 0) {
            GapDone = true;
            const auto wait = static_cast<std::uint32_t>(timeoutMs > 0 ? timeoutMs : 0);
            if (GapMs > wait) {
                // The silence outlasts this read: it ends with nothing.
                GapMs -= wait;
                GapDone = false;
                AdvanceTicks(wait);
                return 0;
            }
            AdvanceTicks(GapMs);
        }
        byte = static_cast<std::uint8_t>(In[Pos++]);
        AdvanceTicks(1);
        return 1;
    }
    AdvanceTicks(static_cast<std::uint32_t>(timeoutMs > 0 ? timeoutMs : 0));
    return 0;
}

void TPlaybackPort::Restart(std::string bytes, std::size_t gapAt, std::uint32_t gapMs) {
    In = std::move(bytes);
    Out.clear();
    Pos = 0;
    GapAt = gapAt;
    GapMs = gapMs;
    GapDone = false;
}

long TPlaybackPort::Write(const std::uint8_t* data, std::size_t count) {
    Out.append(reinterpret_cast<const char*>(data), count);
    return static_cast<long>(count);
}

} // namespace pellix::fuzz
