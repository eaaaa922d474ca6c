#include "app/program_paths.h"

#include "platform/program_file.h"
#include "platform/user_dirs.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pellix {

namespace {

// The executable's absolute path: programFile, or the running one when empty.
std::filesystem::path ProgramFilePath(const std::string& programFile) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = programFile.empty() ? fs::path(ExecutablePath()) : fs::path(programFile);
    if (!exe.is_absolute())
        exe = fs::absolute(exe, ec);
    return exe;
}

} // namespace

std::string TProgramPaths::With(const std::string& ext) const { return Dir + "/" + Name + ext; }

TProgramPaths MakeProgramPaths(const std::string& programFile, const std::string& dataDir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = ProgramFilePath(programFile);
    TProgramPaths p;
    p.ProgramFile = exe.string();
    p.Name = exe.stem().string();
    if (p.Name.empty())
        p.Name = "pellix";
    p.Dir = dataDir.empty() ? exe.parent_path().string() : fs::absolute(dataDir, ec).string();
    return p;
}

std::string ResolveDataDir(const std::string& programFile, const std::string& given) {
    if (!given.empty())
        return given;
    const std::filesystem::path exe = ProgramFilePath(programFile);
    if (DirectoryWritable(exe.parent_path().string()))
        return "";
    const std::string stem = exe.stem().string();
    // Empty (beside the program after all) when the user has no home either.
    return UserDataDir(stem.empty() ? "pellix" : stem);
}

std::string EarlierUseOf(const TProgramPaths& paths, const std::string& startLine) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string journal = paths.Dir + "/" + paths.Name + "-journal.db";
    if (fs::exists(journal, ec))
        return "the event journal " + journal;
    for (const char* ext : {".log", ".LO0"}) {
        std::ifstream in(paths.With(ext), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!startLine.empty() && text.find(startLine) != std::string::npos)
            return "the log " + paths.With(ext);
    }
    return {};
}

std::string FindHelpPage(const TProgramPaths& paths) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(paths.ProgramFile).parent_path();
    const fs::path beside = dir / (paths.Name + ".html");
    std::error_code ec;
    if (fs::exists(beside, ec))
        return beside.string();
    const fs::path installed = (dir / ".." / "share" / paths.Name / (paths.Name + ".html")).lexically_normal();
    return fs::exists(installed, ec) ? installed.string() : beside.string();
}

} // namespace pellix
