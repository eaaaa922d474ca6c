// `pellix [--data-dir DIR] journal [--since SEQ] [--ecr N] [--doc N]
// [--type TYPE] [--from TIME] [--to TIME] [--limit N] [--json] [--follow]`:
// prints the records of the event journal of the data directory, oldest
// first: a table, or JSON Lines (one record a line, the journal's one JSON
// form). It reads through its own connection, so it works while the server
// runs (without holding it up) and while it is stopped. Records that were
// asked for but are gone (pruned, or in a journal kept aside as damaged) are
// reported on standard error with the seq the journal now begins at.
#pragma once

#include "app/program_paths.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace pellix {

// args: the words after "journal". Exit status: 0 shown, 1 the journal could
// not be read (the reason on err), 2 wrong usage. keepFollowing: with
// --follow, asked before each wait for new records (empty: until the
// process is ended).
int RunJournalCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::ostream& out,
                      std::ostream& err, const std::function<bool()>& keepFollowing = {});

extern const char* const JournalHelpText;

} // namespace pellix
