// Planted: a system header in the program beside the allow-list.
#include "ui/planted_window.h"

#include <csignal>
