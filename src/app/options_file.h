// The options file (<base>.INI): section "Options" with "LanguageID" (the code
// table 1..7) and, for serial port names longer than the settings record's
// six characters, "ComPort". Every write is flushed to disk at once.
#pragma once

#include <optional>
#include <string>

namespace pellix {

class TOptionsFile {
public:
    explicit TOptionsFile(std::string fileName);

    // The integer value, or nothing when the key is missing or not a whole number.
    std::optional<int> ReadInt(const std::string& key) const;
    std::optional<std::string> ReadString(const std::string& key) const;
    // Each write is flushed at once; false when the file could not be written.
    bool WriteInt(const std::string& key, int value);
    bool WriteString(const std::string& key, const std::string& value);
    bool Remove(const std::string& key);

    const std::string& FileName() const { return Name; }

private:
    std::string Name;
};

// The serial port the server opens: the options file's "ComPort" when it is
// set (a name longer than six characters), else the record's ComPort.
std::string EffectivePortName(const TOptionsFile& options, const std::string& recordPort);
// Stores a port name: the record keeps its first six characters; a longer
// name is kept whole in the options file, a short one removes that key.
// false when the options file could not be written.
bool StorePortName(TOptionsFile& options, std::string& recordPort, const std::string& name);

} // namespace pellix
