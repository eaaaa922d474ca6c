#include "platform/terminal_echo.h"

#include <termios.h>
#include <unistd.h>

namespace pellix {

struct TEchoOff::TSaved {
    termios Mode{};
};

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

TEchoOff::TEchoOff() {
    auto* saved = new TSaved;
    if (::tcgetattr(STDIN_FILENO, &saved->Mode) != 0) {
        delete saved;
        return;
    }
    termios quiet = saved->Mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        delete saved;
        return;
    }
    Saved = saved;
}

TEchoOff::~TEchoOff() {
    if (!Saved)
        return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Saved->Mode);
    delete Saved;
}

} // namespace pellix
