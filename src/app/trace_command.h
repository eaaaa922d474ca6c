// `pellix [--data-dir DIR] trace on [ECR...] | off`: makes the server that
// runs on the data directory write every frame of its line (or of the named
// ECRs) to <name>-trace.log in the data directory, or stop doing so. The
// request goes over the stop request's owner-only channel.
#pragma once

#include "app/program_paths.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace pellix {

class TLineTrace;

// The server's side: carries out "on [ECR...]" or "off" on trace and
// answers what it did ("trace on, all ECRs, to ..." or "error: ...").
std::string HandleTraceRequest(TLineTrace& trace, const std::string& request);

// args: the words after "trace". Exit status: 0 done, 1 refused (the reason
// on err), 2 wrong usage, 5 no server runs on the data directory.
int RunTraceCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::ostream& out,
                    std::ostream& err);

extern const char* const TraceHelpText;

} // namespace pellix
