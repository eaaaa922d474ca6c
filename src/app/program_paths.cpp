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

bool IsInstalledProgram(const std::string& programFile) {
    namespace fs = std::filesystem;
    const fs::path exe = ProgramFilePath(programFile).lexically_normal();
    const std::string path = exe.string();
    for (const char* prefix : {"/usr/", "/bin/", "/sbin/", "/opt/", "/snap/", "/app/"})
        if (path.rfind(prefix, 0) == 0)
            return true;
    const fs::path dir = exe.parent_path();
    std::error_code ec;
    return dir.filename() == "bin" && fs::is_directory(dir.parent_path() / "share" / exe.stem(), ec);
}

namespace {

// A build tree: the program's directory or one of the three above it holds
// the build system's cache.
bool InBuildTree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path d = dir;
    for (int up = 0; up < 4 && !d.empty(); ++up, d = d.parent_path()) {
        if (std::filesystem::exists(d / "CMakeCache.txt", ec))
            return true;
        if (d == d.parent_path())
            break;
    }
    return false;
}

} // namespace

std::string ResolveDataDir(const std::string& programFile, const std::string& given) {
    namespace fs = std::filesystem;
    if (!given.empty())
        return given;
    const fs::path exe = ProgramFilePath(programFile);
    const std::string stem = exe.stem().empty() ? std::string("pellix") : exe.stem().string();
    std::string user = UserDataDir(stem);
    if (IsInstalledProgram(programFile))
        return user.empty() ? SystemDataDir + stem : user;
    std::error_code ec;
    const fs::path dir = exe.parent_path();
    const bool keepsFiles = fs::exists(dir / (stem + ".STG"), ec) || InBuildTree(dir);
    if (keepsFiles && DirectoryWritable(dir.string()))
        return "";
    // Empty (beside the program after all) when the user has no home either.
    return user;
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
