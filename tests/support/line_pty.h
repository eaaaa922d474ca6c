// A raw peer on a pseudo-terminal for tests of the line driver: the driver
// opens SlavePath(), the test reads and writes the other end byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace pellix::test {

class TLinePtyPeer {
public:
    TLinePtyPeer(); // throws std::runtime_error when no pseudo-terminal can be had
    ~TLinePtyPeer();
    TLinePtyPeer(const TLinePtyPeer&) = delete;
    TLinePtyPeer& operator=(const TLinePtyPeer&) = delete;

    const std::string& SlavePath() const { return Slave; }

    // Bytes until pred(bytes so far) holds or timeoutMs passes; returns what came.
    std::string ReadUntil(const std::function<bool(const std::string&)>& pred, int timeoutMs);
    // Exactly count bytes unless timeoutMs passes first.
    std::string Read(std::size_t count, int timeoutMs);
    // Everything that arrives within ms (for checks that nothing comes).
    std::string ReadFor(int ms);
    void Write(const std::string& bytes);
    // Bytes written here that the driver's side has received but not read.
    int SlaveInputPending() const;
    // Hangs up the line (the driver's reads fail from then on).
    void CloseMaster();

    // LF, body, CR, CRC high, CRC low: a block as an ECR sends it.
    static std::string Block(const std::string& body);
    static std::string Hex(const std::string& bytes);

private:
    int Master = -1;
    int SlaveFd = -1;
    std::string Slave;
};

// Polls cond every few ms until it holds or timeoutMs passes.
bool LineWaitFor(const std::function<bool()>& cond, int timeoutMs);

// Milliseconds since t.
double LineMsSince(std::chrono::steady_clock::time_point t);

} // namespace pellix::test
