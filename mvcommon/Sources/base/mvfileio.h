// Whole-buffer positional I/O on a file or device: one pread/pwrite/pwritev loop, shared by the
// server's storage blocks and the storage tool, that continues after interruptions and partial
// transfers until everything has moved, the medium ends or the system reports an error.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Each returns the number of bytes moved (n when complete), or -1 with errno set when the
// system refused the very first transfer. A transfer cut short by an error after some bytes
// moved returns those bytes with errno telling why; one cut short because the medium ended (the
// call moved nothing and reported no error) returns the bytes moved with errno 0.
ssize_t MvPReadAll(int fd, void* buf, size_t n, uint64_t offset);
ssize_t MvPWriteAll(int fd, const void* buf, size_t n, uint64_t offset);
// pwritev until every vector is written. The vector array is consumed (entries are advanced).
ssize_t MvPWriteVAll(int fd, iovec* iov, int count, uint64_t offset);
