#include "app/settings_record.h"
