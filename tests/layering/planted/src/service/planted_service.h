// Allowed: the service over the line, base and platform, with Qt Core.
#include "base/planted_base.h"
#include "line/planted_line.h"
#include "platform/planted_interface.h"

#include <QObject>
