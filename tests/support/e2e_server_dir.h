// One data directory with a settings store and options file for a real
// `pellix --headless` on a pseudo-terminal line, for end-to-end tests.
#pragma once

#include "support/e2e_process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pellix::test {

struct ServerDir {
    // dir: the data directory to use (empty: a new temporary one, removed at
    // the end).
    explicit ServerDir(const std::string& password = "", const std::string& dir = "");
    ~ServerDir();
    ServerDir(const ServerDir&) = delete;
    ServerDir& operator=(const ServerDir&) = delete;

    // Writes the settings store and the options file again (Settings as given).
    void WriteSettings(const std::string& password, int port, const std::string& comPort, int languageId = 1);

    // `pellix --headless --data-dir Dir` + extra; env as for TChildProcess;
    // prefix runs before the program (e.g. setpriv ...).
    std::unique_ptr<TChildProcess> Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                                         std::vector<std::string> prefix = {}) const;
    std::string Log() const;
    std::size_t CountInLog(const std::string& text) const;
    // Waits until text occurs count times in the log.
    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                 std::size_t count = 1) const;
    // Bytes the server wrote to the line so far.
    std::string LineBytes();

    std::string Dir, Slave, Line;
    int Master = -1;
    int Port = 0;
    bool Owned = true;
};

} // namespace pellix::test
