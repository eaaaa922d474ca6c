// Where the program's files live: --data-dir wins; an installed program uses
// the user's data directory; a build tree or a folder that holds the settings
// keeps them beside the program; else the user's data directory; the help page
// beside the program or where an installation puts it.
#include "app/program_paths.h"
#include "support/e2e_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pellix {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
struct TEnv {
    TEnv(const char* name, const char* value) : Name(name) {
        if (const char* old = std::getenv(name)) {
            Old = old;
            HadOld = true;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~TEnv() {
        if (HadOld)
            setenv(Name, Old.c_str(), 1);
        else
            unsetenv(Name);
    }
    const char* Name;
    std::string Old;
    bool HadOld = false;
};

TEST(ProgramPaths, DataDirResolution) {
    const std::string tmp = test::MakeTempDir("pellix-paths");
    // A build tree (its cache two levels up), a folder that holds the
    // settings already, an installation (bin with share/pellix beside it; a
    // stray settings file beside the program does not make it write there),
    // and a plain writable folder.
    fs::create_directories(tmp + "/build/src");
    std::ofstream(tmp + "/build/CMakeCache.txt") << "x";
    fs::create_directories(tmp + "/kept");
    std::ofstream(tmp + "/kept/pellix.STG") << "x";
    fs::create_directories(tmp + "/prefix/bin");
    fs::create_directories(tmp + "/prefix/share/pellix");
    std::ofstream(tmp + "/prefix/bin/pellix.STG") << "x";
    fs::create_directories(tmp + "/plain");
    struct TCase {
        const char* Why;
        std::string Program, Given;
        const char* XdgData;
        const char* Home;
        std::string Expected;
    };
    const TCase cases[] = {
        {"--data-dir wins", tmp + "/build/src/pellix", "/srv/x", "/xdg", "/home/u", "/srv/x"},
        {"build tree: beside the program", tmp + "/build/src/pellix", "", "/xdg", "/home/u", ""},
        {"folder holding pellix.STG: beside the program", tmp + "/kept/pellix", "", "/xdg", "/home/u", ""},
        {"installed under a prefix with share/pellix: XDG data dir", tmp + "/prefix/bin/pellix", "", "/xdg", "/home/u",
         "/xdg/pellix"},
        {"installed in /usr/bin: XDG data dir", "/usr/bin/pellix", "", "/xdg", "/home/u", "/xdg/pellix"},
        {"installed, no home: the system data dir", "/usr/bin/pellix", "", nullptr, nullptr, "/var/lib/pellix"},
        {"plain writable folder: XDG data dir", tmp + "/plain/pellix", "", "/xdg", "/home/u", "/xdg/pellix"},
        {"program dir not writable: XDG data dir", "/nonexistent-dir/bin/pellix", "", "/xdg", "/home/u", "/xdg/pellix"},
        {"relative XDG_DATA_HOME is ignored", "/nonexistent-dir/bin/pellix", "", "rel", "/home/u",
         "/home/u/.local/share/pellix"},
        {"no XDG_DATA_HOME: ~/.local/share", "/nonexistent-dir/bin/pellix", "", nullptr, "/home/u",
         "/home/u/.local/share/pellix"},
        {"named after the program", "/nonexistent-dir/bin/pellix-test", "", "/xdg", "/home/u", "/xdg/pellix-test"},
        {"not installed, no home at all: beside the program", "/nonexistent-dir/bin/pellix", "", nullptr, nullptr, ""},
    };
    for (const TCase& c : cases) {
        TEnv xdg("XDG_DATA_HOME", c.XdgData);
        TEnv home("HOME", c.Home);
        EXPECT_EQ(ResolveDataDir(c.Program, c.Given), c.Expected) << c.Why;
    }
    fs::remove_all(tmp);
}

TEST(ProgramPaths, HelpPageBesideTheProgramOrInstalled) {
    const std::string root = test::MakeTempDir("pellix-help");
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/share/pellix");
    const TProgramPaths paths = MakeProgramPaths(root + "/bin/pellix", root + "/data");
    // Nothing anywhere: the place beside the program (the caller reports it missing).
    EXPECT_EQ(FindHelpPage(paths), root + "/bin/pellix.html");
    std::ofstream(root + "/share/pellix/pellix.html") << "x";
    EXPECT_EQ(FindHelpPage(paths), root + "/share/pellix/pellix.html");
    std::ofstream(root + "/bin/pellix.html") << "x";
    EXPECT_EQ(FindHelpPage(paths), root + "/bin/pellix.html") << "beside the program wins";
    fs::remove_all(root);
}

} // namespace
} // namespace pellix
