// Shared pieces of the fuzzers: reading structured values from the input,
// the virtual millisecond clock, a serial port that plays back bytes, and a
// check that stops the run with a message.
#pragma once

#include "platform/serial_port.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellix::fuzz {

// Moves the virtual tick (fuzz_ticks.cpp) forward.
void AdvanceTicks(std::uint32_t ms);

// Aborts with the message when cond is false (libFuzzer then keeps the input).
void Check(bool cond, const char* what);
// The same for the result of a system call: the message also gives errno.
void CheckSys(bool cond, const char* what);

// Reads the fuzzer's input front to back; past the end every value is 0.
class TInput {
public:
    TInput(const std::uint8_t* data, std::size_t size) : Data(data), Size(size) {}
    bool Empty() const { return Pos >= Size; }
    std::uint8_t Byte();
    // At most n bytes (fewer at the end).
    std::string Bytes(std::size_t n);
    // A length byte, then that many bytes.
    std::string ShortText() { return Bytes(Byte()); }
    std::string Rest() { return Bytes(Size - Pos); }

private:
    const std::uint8_t* Data;
    std::size_t Size;
    std::size_t Pos = 0;
};

// A serial port that "receives" a fixed sequence of bytes, one virtual
// millisecond apart, with one silence of GapMs before byte GapAt; once they
// are used up every read finds nothing and uses up its time-out on the
// virtual clock at once. Everything written is kept.
class TPlaybackPort : public TSerialPort {
public:
    explicit TPlaybackPort(std::string bytes, std::size_t gapAt = 0, std::uint32_t gapMs = 0)
        : In(std::move(bytes)), GapAt(gapAt), GapMs(gapMs) {}

    bool Open(const std::string&) override { return Opened = true; }
    bool Configure(std::uint32_t) override { return true; }
    void Close() override { Opened = false; }
    bool IsOpen() const override { return Opened; }
    bool PurgeInput() override { return true; }
    bool PurgeOutput() override { return true; }
    bool WaitSent() override { return true; }
    long Discard(std::size_t, int) override { return 0; }
    int ReadByte(std::uint8_t& byte, int timeoutMs) override;
    long Write(const std::uint8_t* data, std::size_t count) override;
    int LastError() const override { return 0; }
    // New bytes to play back; what was written is forgotten.
    void Restart(std::string bytes, std::size_t gapAt, std::uint32_t gapMs);

    std::string In;
    std::string Out;
    std::size_t Pos = 0;
    std::size_t GapAt;
    std::uint32_t GapMs;
    bool GapDone = false;
    bool Opened = false;
};

} // namespace pellix::fuzz
