// Planted: an interface of the platform with a system header.
#include <sys/socket.h>
