// Planted: the journal stands over base alone; the line is not its to include.
#include "base/planted_base.h"
#include "journal/planted_journal.h"
#include "line/planted_line.h"
