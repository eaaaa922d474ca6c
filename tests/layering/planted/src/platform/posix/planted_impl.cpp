// Allowed: a platform implementation with system headers.
#include "platform/planted_interface.h"

#include <unistd.h>
