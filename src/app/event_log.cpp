#include "app/event_log.h"
