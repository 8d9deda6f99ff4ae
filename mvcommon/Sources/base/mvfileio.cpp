// Whole-buffer positional I/O (see mvfileio.h).
#include "mvfileio.h"

#include <errno.h>
#include <unistd.h>

namespace {

// Runs `step(done)` (one system call moving bytes at `done`) until `n` bytes moved; see the
// header for the result.
template <typename Step>
ssize_t TransferAll(size_t n, Step&& step) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = step(done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return done == 0 ? -1 : static_cast<ssize_t>(done);
        if (r == 0) {
            errno = 0;  // the medium ended: no error to report
            break;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t MvPReadAll(int fd, void* buf, size_t n, uint64_t offset) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    return TransferAll(n, [&](size_t done) {
        return pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    });
}

ssize_t MvPWriteAll(int fd, const void* buf, size_t n, uint64_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    return TransferAll(n, [&](size_t done) {
        return pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    });
}

ssize_t MvPWriteVAll(int fd, iovec* iov, int count, uint64_t offset) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    return TransferAll(total, [&](size_t done) {
        while (count > 0 && iov->iov_len == 0) {
            ++iov;
            --count;
        }
        const ssize_t r = pwritev(fd, iov, count, static_cast<off_t>(offset + done));
        if (r <= 0) return r;
        // Step past what was written: whole vectors, then into the first one left.
        size_t left = static_cast<size_t>(r);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
        return r;
    });
}
