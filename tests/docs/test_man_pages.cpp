// The man pages keep up with the programs: every option that a program's
// --help names appears in its man page, and every program answers --version
// with the version of the build.
#include "support/e2e_process.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pellix {
namespace {

using namespace std::chrono_literals;

// The text of a man page as a reader sees it: "\-" is "-", font changes and
// other escapes of one letter are gone.
std::string ManText(const std::string& page) {
    const std::string roff = test::ReadFile(test::SourceDir() + "/docs/man/" + page);
    std::string text;
    for (std::size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] != '\\' || i + 1 >= roff.size()) {
            text += roff[i];
            continue;
        }
        const char next = roff[++i];
        if (next == '-' || next == '\\' || next == 'e')
            text += next == '-' ? '-' : '\\';
        else if (next == 'f' && i + 1 < roff.size())
            ++i; // \fB, \fI, \fR, \fP
    }
    return text;
}

// Everything a program prints for these arguments (standard output and error).
std::string RunProgram(const std::string& program, const std::vector<std::string>& args, int& exitCode) {
    std::vector<std::string> argv{test::ProgramPath(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    test::TChildProcess p(argv, {"QT_QPA_PLATFORM=offscreen"});
    const auto rc = p.WaitExit(60s);
    exitCode = rc.value_or(-1);
    return p.Output();
}

// The options a help text names: "--word" and the stop switch "-Q:".
std::set<std::string> Options(const std::string& help) {
    std::set<std::string> out;
    static const std::regex option(R"((^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*|-Q:))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        out.insert((*it)[2].str());
    return out;
}

TEST(ManPages, EveryOptionOfEachHelpIsInTheManPage) {
    struct TCase {
        std::string Program;
        std::vector<std::string> Args;
        std::string Page;
        std::size_t AtLeast; // options the help names today, so a broken parse cannot pass
    };
    const TCase cases[] = {
        {"pellix", {"--help"}, "pellix.1", 4},
        {"pellix", {"config", "--help"}, "pellix.1", 1},
        {"pellix", {"status", "--help"}, "pellix.1", 2},
        {"pellix", {"trace", "--help"}, "pellix.1", 1},
        {"pellix", {"scan", "--help"}, "pellix.1", 5},
        {"pellix", {"journal", "--help"}, "pellix.1", 9},
        {"pellix-ecrsim", {"--help"}, "pellix-ecrsim.1", 8},
        {"pellix-client", {"--help"}, "pellix-client.1", 8},
    };
    for (const TCase& c : cases) {
        int rc = -1;
        const std::string help = RunProgram(c.Program, c.Args, rc);
        EXPECT_EQ(rc, 0) << c.Program << " " << c.Args[0] << "\n" << help;
        const std::set<std::string> options = Options(help);
        EXPECT_GE(options.size(), c.AtLeast) << help;
        const std::string man = ManText(c.Page);
        ASSERT_FALSE(man.empty()) << c.Page;
        for (const std::string& o : options)
            EXPECT_NE(man.find(o), std::string::npos) << o << " of " << c.Program << " is missing in " << c.Page;
    }
}

TEST(ManPages, EveryProgramShowsItsVersion) {
    for (const std::string program : {"pellix", "pellix-ecrsim", "pellix-client"}) {
        int rc = -1;
        const std::string out = RunProgram(program, {"--version"}, rc);
        EXPECT_EQ(rc, 0) << program;
        EXPECT_NE(out.find(PELLIX_VERSION), std::string::npos) << program << ": " << out;
    }
}

} // namespace
} // namespace pellix
