// The exit statuses of `pellix` (listed in its --help).
#pragma once

namespace pellix {

enum TExitStatus : int {
    esOk = 0,
    esStartFailed = 1,     // the server could not start (the reason is on standard error and in the log)
    esUsage = 2,           // wrong usage: unknown option or word, missing value
    esAlreadyRunning = 3,  // another Pellix runs on the same files
    esNotStopped = 4,      // -Q: the running Pellix refused (wrong password?) or did not end
    esNoServer = 5,        // -Q: no Pellix runs on that data directory
    esSettingsDamaged = 6, // the settings file and its copy are both damaged: not started on defaults
};

} // namespace pellix
