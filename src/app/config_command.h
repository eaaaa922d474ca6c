// `pellix [--data-dir DIR] config ...`: shows and changes the settings without
// a window, while no instance of the program runs (the settings store is
// opened and locked the same way the server does; when that fails another
// instance holds it and nothing is changed).
//
//   config [show]              the settings; passwords are never shown
//   config port NAME           serial port (COM1, ttyUSB0, /dev/pts/7 ...)
//   config speed N             line speed: 1200 2400 4800 9600 14400 19200 28800 38400
//   config ip-port N           TCP port 0..65535
//   config next-doc N          next document number, 1 or more
//   config code-table N|NAME   code table 1..7 or its name
//   config password            new administrator password, typed twice
//   config set-password N      new password of set N (1..14), typed twice
//   config reset               every setting back to the default (damaged files kept as copies first)
//   config --help
//
// Passwords are read from the terminal without echo (a line of standard input
// when that is not a terminal), never from the command line; one longer than
// the record's 9 characters is refused. When an administrator password is
// set, every change first asks for it. Every save is checked; every refusal
// says why. "show" creates no file. When both the settings file and its copy
// are damaged, every command but "reset" refuses (exit status 6).
#pragma once

#include "app/program_paths.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace pellix {

// args: the words after "config". Returns the exit code: 0 done, 1 refused or
// not saved (the reason on err), 2 wrong usage, 3 the store is held (Pellix
// runs on these files).
int RunConfigCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::istream& in,
                     std::ostream& out, std::ostream& err);

// The command that stops the server of paths' data directory, for advice:
// "pellix --data-dir DIR -Q:" when its saved settings have no administrator
// password, else "... -Q:PASSWORD". Reads the settings without a lock.
std::string StopCommandText(const TProgramPaths& paths);

// The usage text of `pellix config --help`.
extern const char* const ConfigHelpText;

} // namespace pellix
