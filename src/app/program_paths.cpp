#include "app/program_paths.h"

#include "platform/program_file.h"

#include <filesystem>
#include <system_error>

namespace pellix {

std::string TProgramPaths::With(const std::string& ext) const { return Dir + "/" + Name + ext; }

TProgramPaths MakeProgramPaths(const std::string& programFile, const std::string& dataDir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = programFile.empty() ? fs::path(ExecutablePath()) : fs::path(programFile);
    if (!exe.is_absolute())
        exe = fs::absolute(exe, ec);
    TProgramPaths p;
    p.ProgramFile = exe.string();
    p.Name = exe.stem().string();
    if (p.Name.empty())
        p.Name = "pellix";
    p.Dir = dataDir.empty() ? exe.parent_path().string() : fs::absolute(dataDir, ec).string();
    return p;
}

} // namespace pellix
