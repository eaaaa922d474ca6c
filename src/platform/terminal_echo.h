// Reading a secret from the terminal without showing it.
#pragma once

namespace pellix {

// True when standard input is a terminal.
bool StdinIsTerminal();
// True when standard output is a terminal.
bool StdoutIsTerminal();

// Turns the echo of standard input's terminal off for the life of the object
// (the new line is still echoed); nothing when it is not a terminal.
class TEchoOff {
public:
    TEchoOff();
    ~TEchoOff();
    TEchoOff(const TEchoOff&) = delete;
    TEchoOff& operator=(const TEchoOff&) = delete;

private:
    struct TSaved;
    TSaved* Saved = nullptr;
};

} // namespace pellix
