// Planted: the line reaching up into the service, a system header, a widget.
#include "base/planted_base.h"
#include "service/planted_service.h"

#include <QWidget>
#include <QtWidgets/QDialog>
#include <pthread.h>

#include <string>
