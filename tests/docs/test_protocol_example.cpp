// The example client of the protocol reference, run against the real server
// and simulator: it prints the lines that docs/protocol.md shows as its
// output, so the document cannot drift from the program.
#include "support/e2e_ecr_rig.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 30s;

// The lines of the fenced block that follows the marker line in the reference.
std::vector<std::string> DocumentedOutput() {
    std::istringstream in(ReadFile(SourceDir() + "/docs/protocol.md"));
    std::string line;
    while (std::getline(in, line) && line.find("example-client-output") == std::string::npos) {
    }
    while (std::getline(in, line) && line.rfind("```", 0) != 0) {
    }
    std::vector<std::string> out;
    while (std::getline(in, line) && line.rfind("```", 0) != 0)
        out.push_back(line);
    return out;
}

// The full path of a program found on $PATH, or "".
std::string FindOnPath(const std::string& program) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(path, dir, ':')) {
        const std::string candidate = dir + "/" + program;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

TEST(ProtocolExample, PrintsWhatTheReferenceShows) {
    const std::string python = FindOnPath("python3");
    ASSERT_FALSE(python.empty()) << "python3 is needed (scripts/deps.sh installs it)";
    const std::vector<std::string> documented = DocumentedOutput();
    ASSERT_EQ(documented.size(), 5u) << "the block after the example-client-output marker";

    TEcrRigConfig config;
    config.Ecrs = {{7, "100007"}};
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    TChildProcess example({python, SourceDir() + "/docs/examples/pellix_example.py", "--port",
                           std::to_string(rig.TcpPort()), "--ecr", "7", "--seconds", "120"});

    // The takes and the inline command's answer (the ECR's reply "OK").
    ASSERT_TRUE(example.WaitForLineContaining(documented[2], Bound)) << example.Output() << rig.Diagnostics();
    // Two messages of the ECR: a notification of kind "0" and one of kind "2"
    // with an amount that the server gives its decimal point.
    ASSERT_TRUE(rig.Sim("online 7 0 R0;"));
    ASSERT_TRUE(example.WaitForLineContaining(documented[3], Bound)) << example.Output() << rig.Diagnostics();
    ASSERT_TRUE(rig.Sim("online 7 2 ;A;1250;"));
    ASSERT_TRUE(example.WaitForLineContaining(documented[4], Bound)) << example.Output() << rig.Diagnostics();

    example.Signal(SIGINT);
    EXPECT_EQ(example.WaitExit(Bound), 0) << example.Output();
    EXPECT_EQ(example.Lines(), documented) << "exactly these lines, in this order";
}

} // namespace
} // namespace pellix::test
