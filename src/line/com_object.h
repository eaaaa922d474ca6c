// The ECR line driver: select an ECR and read its block (TakeEcr), release the
// line (FreeEcr), send a block and wait for its acknowledgement (SendBlock),
// receive and acknowledge a block (GetBlock), and an idle pattern (FE FE) from
// a noise thread while the line is quiet. Line trouble is reported by line
// result codes (line_frames.h); configuration errors throw ECommError.
#pragma once

#include "line/line_frames.h"
#include "line/serial_port.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace pellix {

class ECommError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TBasicCommunicationObject {
public:
    virtual ~TBasicCommunicationObject() = default;

    virtual void OpenPort() = 0;
    virtual void ClosePort() = 0;
    virtual void StartNoise() = 0;
    virtual void StopNoise() = 0;
    virtual int TakeEcr(int ecrNo, std::string& buffer, int maxLen) = 0;
    virtual void FreeEcr() = 0;
    virtual int SendBlock(const std::string& text) = 0;
    virtual int GetBlock(std::string& buffer, int maxLen, int timeoutMs) = 0;

    // Speed in baud; ByteTime = 100000000 / Speed (tenths of a microsecond).
    void SetSpeed(std::uint32_t speed);
    // Milliseconds to send count bytes, rounded up.
    std::uint32_t TransmitTime(std::uint32_t count) const;

    std::int32_t Speed = 0;
    std::uint32_t ByteTime = 0;
    std::string PortName;
};

class TNoiseThread;

class TSimpleComObject : public TBasicCommunicationObject {
public:
    using TPortFactory = std::function<std::unique_ptr<TSerialPort>()>;

    TSimpleComObject();                              // the system's serial ports
    explicit TSimpleComObject(TPortFactory factory); // tests and fuzzers
    ~TSimpleComObject() override;

    void OpenPort() override;
    void ClosePort() override;
    void StartNoise() override;
    void StopNoise() override;
    int TakeEcr(int ecrNo, std::string& buffer, int maxLen) override;
    void FreeEcr() override;
    int SendBlock(const std::string& text) override;
    int GetBlock(std::string& buffer, int maxLen, int timeoutMs) override;

    void AckNak(std::uint8_t code);
    bool WriteFileCs(const std::uint8_t* data, std::size_t count);

    bool IsOpen() const;
    std::uint32_t LastWriteTick() const { return LastWriteTick_.load(); }
    std::uint32_t LastWriteTime() const { return LastWriteTime_.load(); }
    int SpeedIndex() const { return SpeedIndex_; }

private:
    friend class TNoiseThread;
    // The implementation may reorganise the private part freely.
    TPortFactory Factory;
    std::unique_ptr<TSerialPort> Handle;
    std::unique_ptr<TNoiseThread> NoiseThread;
    mutable std::mutex Lock;
    std::atomic<std::uint32_t> LastWriteTick_{0};
    std::atomic<std::uint32_t> LastWriteTime_{0};
    int SpeedIndex_ = -1;
};

} // namespace pellix
