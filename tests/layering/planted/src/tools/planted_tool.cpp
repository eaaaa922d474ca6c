// Planted: a folder that is no layer.
#include <string>
