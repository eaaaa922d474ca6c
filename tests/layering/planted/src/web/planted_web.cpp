// Planted: the web listener reaches up into the windows, and a web header it may use.
#include "journal/planted_journal.h"
#include "ui/planted_window.h"
