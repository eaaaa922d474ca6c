#include "support/e2e_server_dir.h"

#include "app/options_file.h"
#include "base/settings_record.h"
#include "base/settings_store.h"

#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <unistd.h>

namespace pellix::test {

ServerDir::ServerDir(const std::string& password, const std::string& dir) {
    Owned = dir.empty();
    Dir = Owned ? MakeTempDir("pellix-e2e") : dir;
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    grantpt(Master);
    unlockpt(Master);
    Slave = ptsname(Master);
    Port = FreeTcpPort();
    WriteSettings(password, Port, Slave);
}

ServerDir::~ServerDir() {
    close(Master);
    if (Owned)
        std::filesystem::remove_all(Dir);
}

void ServerDir::WriteSettings(const std::string& password, int port, const std::string& comPort, int languageId) {
    TServerSettings settings;
    settings.IPPort = static_cast<uint16_t>(port);
    settings.ServerPassword = password;
    TOptionsFile ini(Dir + "/pellix.INI");
    ini.WriteInt("LanguageID", languageId);
    ini.WriteString("WebListen", "off"); // tests in parallel never meet on the default web port
    StorePortName(ini, settings.ComPort, comPort);
    TCodeStru store(Dir + "/pellix.STG", settings);
    store.Save();
}

std::unique_ptr<TChildProcess> ServerDir::Start(std::vector<std::string> extra, std::vector<std::string> env,
                                                std::vector<std::string> prefix) const {
    std::vector<std::string> argv = prefix;
    for (const std::string& a : {ProgramPath("pellix"), std::string("--headless"), std::string("--data-dir"), Dir})
        argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<TChildProcess>(argv, env);
}

std::string ServerDir::Log() const { return ReadFile(Dir + "/pellix.log"); }

std::size_t ServerDir::CountInLog(const std::string& text) const { return CountIn(Log(), text); }

bool ServerDir::WaitLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) const {
    return WaitUntil([&] { return CountInLog(text) >= count; }, timeout);
}

std::string ServerDir::LineBytes() {
    char buf[4096];
    ssize_t n;
    while ((n = read(Master, buf, sizeof buf)) > 0)
        Line.append(buf, std::size_t(n));
    return Line;
}

} // namespace pellix::test
