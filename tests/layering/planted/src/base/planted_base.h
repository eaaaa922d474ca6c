// Planted: base reaching up into the program.
#include "app/planted_entry.h"
#include "platform/planted_interface.h"
