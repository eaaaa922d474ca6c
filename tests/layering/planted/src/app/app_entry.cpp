// Allowed for now: listed in the temporary allow-list.
#include <csignal>
#include <unistd.h>
