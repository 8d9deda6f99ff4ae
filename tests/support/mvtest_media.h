// Scratch space and storage media of the tests and benchmarks: temporary folders removed with
// their files, removal at the exit of a death test's child, a sparse medium formatted the way the
// storage tool formats one, and the ordered shutdown of a storage manager over such media.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cfg.h"
#include "mvstorageformat.h"
#include "mvtime.h"
#include "storagemgr.h"
#include "storagemgr_block.h"

namespace mvtest {

// Where scratch files go: $TMPDIR when set, else /tmp.
inline std::string ScratchBase() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && *dir != 0 ? dir : "/tmp";
}

// Removes `path` (a file, or a folder with everything in it) when the process that called this
// ends through exit(): a death test's child leaves nothing behind, and the files of a parent
// stay until their owner removes them (a forked child does not remove its parent's files).
inline void RemoveAtExit(const std::string& path) {
    static std::mutex s_lock;
    static std::vector<std::pair<pid_t, std::string>>* s_paths = nullptr;
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_paths == nullptr) {
        // Never freed: the handler runs after the statics of the test program are gone.
        s_paths = new std::vector<std::pair<pid_t, std::string>>();
        atexit([] {
            std::error_code ec;
            for (const auto& [pid, file] : *s_paths)
                if (pid == getpid()) std::filesystem::remove_all(file, ec);
        });
    }
    s_paths->emplace_back(getpid(), path);
}

// A temporary folder, removed with everything in it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "mvtest") {
        std::string tmpl = ScratchBase() + "/" + prefix + ".XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool Ok() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Writes `content` to the file `name` of the folder; returns its path.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string path = File(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        return path;
    }
    // Removes the folder also when the process ends through exit() (a death test's child).
    void RemoveAtExit() const { mvtest::RemoveAtExit(m_path); }

private:
    std::string m_path;
};

// Writes the info record and empty index of every block of a medium as a free block of
// `storageId` (marker = position + 1), as the storage tool's format does. False on a failed write.
inline bool FormatBlocks(int fd, uint64_t blocks, uint16_t storageId) {
    std::vector<uint8_t> idx(kHSCIndexSize);
    for (uint64_t i = 0; i < blocks; ++i) {
        HSCChunkInfoV3 info;
        HSCGopIndexArrayV3 index{};
        HSCResetChunkInfo(info, index, static_cast<uint32_t>(i + 1), storageId);
        uint8_t rec[kHSCChunkInfoSize];
        HSCEncodeChunkInfo(info, rec);
        HSCEncodeIndex(index, std::span<uint8_t, kHSCIndexSize>(idx.data(), kHSCIndexSize));
        if (pwrite(fd, rec, sizeof(rec), static_cast<off_t>(HSCInfoOffset(i))) != sizeof(rec) ||
            pwrite(fd, idx.data(), idx.size(), static_cast<off_t>(HSCIndexOffset(i))) !=
                static_cast<ssize_t>(idx.size()))
            return false;
    }
    return true;
}

// Formats the file behind `fd` as a medium of `blocks` free blocks of `storageId`: sized to the
// whole medium (sparse, so its 32 MiB data regions cost nothing until written), header, block
// records and indexes. False on a failed write.
inline bool FormatMedium(int fd, uint64_t blocks, uint16_t storageId) {
    if (ftruncate(fd, static_cast<off_t>(HSCMediumSize(blocks))) != 0) return false;
    uint8_t header[kHSCStorageInfoSize];
    HSCEncodeStorageInfo(HSCMakeStorageInfo(blocks, MvTimeNow()), header);
    if (pwrite(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return false;
    return FormatBlocks(fd, blocks, storageId);
}

// Ends a storage manager of the test's own and what it opened: the manager goes first (it stops
// the I/O threads, then destroys its blocks), then the media descriptors (set to -1).
inline void CloseStorage(std::unique_ptr<HSCStorageManager>& mgr,
                         std::map<uint16_t, tagITGStorageInfo>& media) {
    mgr.reset();
    for (auto& [id, m] : media) {
        if (m.descriptor >= 0) close(m.descriptor);
        m.descriptor = -1;
    }
}

}  // namespace mvtest
