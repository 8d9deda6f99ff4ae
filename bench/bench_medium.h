// A sparse medium of free blocks formatted the way the storage tool does, for benchmarks;
// removed when the object goes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mvtest_media.h"

class MvBenchMedium {
public:
    MvBenchMedium(uint64_t blocks, const char* name) : m_blocks(blocks) {
        path = mvtest::ScratchBase() + "/" + name + ".XXXXXX";
        fd = mkstemp(path.data());
        if (fd < 0 || !mvtest::FormatMedium(fd, blocks, 1)) abort();
    }
    ~MvBenchMedium() {
        close(fd);
        unlink(path.c_str());
    }
    // Every block's info record and index back to a free block of storage 1.
    void ResetInfos() {
        if (!mvtest::FormatBlocks(fd, m_blocks, 1)) abort();
    }
    // Written data to the disk, then out of the page cache.
    void Cold() const {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    const std::string& Path() const { return path; }
    int Fd() const { return fd; }
    uint64_t Blocks() const { return m_blocks; }

    MvBenchMedium(const MvBenchMedium&) = delete;
    MvBenchMedium& operator=(const MvBenchMedium&) = delete;

    std::string path;
    int fd = -1;

private:
    uint64_t m_blocks;
};
