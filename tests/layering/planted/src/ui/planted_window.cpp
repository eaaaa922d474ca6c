// Planted: a window touching the line directly; a quoted include without its layer.
#include "line/planted_line.h"
#include "planted_local.h"
#include "service/planted_service.h"

#include <QWidget>
