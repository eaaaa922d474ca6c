// Segment counts of a TCP connection from the system's statistics of the
// socket (apart from service_tcp.h: the kernel's record cannot be included
// beside the C library's).
#pragma once

namespace pellix::test {

// Segments with data that arrived on fd so far; -1 when the system does not tell.
long DataSegmentsIn(int fd);

} // namespace pellix::test
