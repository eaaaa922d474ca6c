// The serial port as the line driver needs it. One implementation per
// platform (tty_port.cpp: termios + poll()); tests and fuzzers plug in fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pellix {

class TSerialPort {
public:
    virtual ~TSerialPort() = default;
    // Opens the device exclusively (nobody else may open it while it is open
    // here; Close gives the exclusive use up again). The name is resolved
    // afresh at every call, so a link that now points elsewhere is followed.
    // false on failure; LastError() tells why.
    virtual bool Open(const std::string& deviceName) = 0;
    // Raw 8N1 at speed, no flow control, DTR on, RTS off where the device has
    // them. What a pseudo-terminal lacks (modem lines, speed) is no failure.
    virtual bool Configure(std::uint32_t speed) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Discards bytes received but not yet read.
    virtual bool PurgeInput() = 0;
    // Discards bytes written but not yet sent. On a pseudo-terminal written
    // bytes go straight to the peer's input, so there is nothing to discard
    // and the call does nothing (flushing there would destroy bytes that the
    // peer simply has not read yet).
    virtual bool PurgeOutput() = 0;
    // Waits until every byte written so far has left the device (on a
    // pseudo-terminal there is nothing to wait for).
    virtual bool WaitSent() = 0;
    // One read of at most maxBytes that returns within timeoutMs; what it
    // got (and what an earlier read kept) is thrown away. The count read,
    // or -1 on a read error (LastError()).
    virtual long Discard(std::size_t maxBytes, int timeoutMs) = 0;
    // Waits at most timeoutMs for one byte: 1 = got it, 0 = none in time,
    // -1 = read error (LastError()). A byte that is already there is returned
    // at once. After an error or a hang-up the call still uses up its
    // time-out, so a caller that reads again does not spin.
    virtual int ReadByte(std::uint8_t& byte, int timeoutMs) = 0;
    // Writes all bytes (returns when they are handed to the device, without
    // waiting for them to be sent). Returns the count written; a count below
    // `count` (possibly 0) or -1 means failure, LastError() tells why. A
    // device that accepts nothing for 2 s fails with ETIMEDOUT.
    virtual long Write(const std::uint8_t* data, std::size_t count) = 0;
    // errno-like number of the last failure.
    virtual int LastError() const = 0;
};

// The error means the device is gone (unplugged adapter, closed peer of a
// pseudo-terminal, hang-up): it stays so until the device is opened anew.
bool IsDeviceLost(int error);
// The error of an open means the device is not there (yet): no such file, or
// a device that is gone.
bool IsDeviceMissing(int error);

// Why opening deviceName failed with error, for an operator: the path and
// the system's reason, and for missing permission who may open the device.
std::string OpenFailureText(const std::string& deviceName, int error);

// "COM1".."COM99" -> /dev/ttyS0../dev/ttyS98; "/..." as it is; X -> /dev/X.
std::string DeviceNameForPort(const std::string& portName);

std::unique_ptr<TSerialPort> CreateSystemSerialPort();

} // namespace pellix
