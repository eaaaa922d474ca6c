// Planted: the journal stands over base alone; the line is not its to include.
#include "journal/planted_journal.h"
#include "base/planted_base.h"
#include "line/planted_line.h"
