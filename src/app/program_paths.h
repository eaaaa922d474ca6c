// Where the program's files live: "the program path with the extension
// replaced" = <dir>/<program name without extension><ext>, where <dir> is the
// program's directory or the --data-dir given on the command line.
#pragma once

#include <string>

namespace pellix {

struct TProgramPaths {
    std::string ProgramFile; // absolute path of the running executable
    std::string Dir;         // directory of the files (program dir or --data-dir)
    std::string Name;        // program file name without its extension ("pellix")

    // Dir + "/" + Name + ext, e.g. With(".STG").
    std::string With(const std::string& ext) const;
};

// programFile: absolute path of the executable (empty: /proc/self/exe);
// dataDir: empty for the program's own directory.
TProgramPaths MakeProgramPaths(const std::string& programFile, const std::string& dataDir);

// Where an installed program keeps its files when the user has no home
// directory: SystemDataDir + program name.
inline constexpr const char* SystemDataDir = "/var/lib/";

// An installed program: under a system prefix (/usr, /bin, /sbin, /opt, /snap,
// /app), or in a "bin" directory with share/<name> beside it. It never keeps
// its files beside itself.
bool IsInstalledProgram(const std::string& programFile);

// The data directory to use: the given one when not empty. Else, for an
// installed program, the user's data directory ($XDG_DATA_HOME/<name> or
// ~/.local/share/<name>; /var/lib/<name> without a home). Else empty (beside
// the program) when the program's directory is writable and is a build tree
// or already holds <name>.STG; else the user's data directory (empty when the
// user has no home).
std::string ResolveDataDir(const std::string& programFile, const std::string& given);

// Signs that a server ran on the data directory of paths before: its event
// journal (<name>-journal.db), or a server's start line (startLine) in the
// log or its backup (.log, .LO0). Empty when there are none, else what was
// found ("the log /d/pellix.log"). The options file is no such sign: the
// config command writes it before any first start.
std::string EarlierUseOf(const TProgramPaths& paths, const std::string& startLine);

// The help page of the program: <program dir>/<name>.html when it is there,
// else where an installation puts it, <program dir>/../share/<name>/<name>.html.
std::string FindHelpPage(const TProgramPaths& paths);

} // namespace pellix
