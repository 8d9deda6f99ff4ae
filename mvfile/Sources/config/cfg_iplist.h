// Client admission for the HLS server: the allow list, the deny list and the per-channel IP
// filters, read from their files by a loader thread at start-up and every 60 seconds and
// swapped in whole under one lock, and the check MvCfgIPListCheck made for every request.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cfg.h"
#include "mvsync.h"

// One entry of the filter file: clients of any listed channel may play from any listed range.
class tagMvCfgIPFilter {
public:
    virtual ~tagMvCfgIPFilter() = default;
    std::set<uint64_t> channels;
    // (address, mask), both in network byte order, in file order.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};
typedef std::vector<std::unique_ptr<tagMvCfgIPFilter>> MvCfgIPFilterList;

// The three sets in force. Each is absent until a good pass installed it; absent sets admit.
class MvCfgIPLists {
public:
    // The admission decision: allow list first, then deny list, then the filters.
    bool Check(uint32_t address, uint64_t channel) const;
    // Installs what is given (null leaves that set as it is); the replaced sets are freed after
    // the lock is released.
    void Install(std::unique_ptr<MvCfgIPFilterList> filters, std::unique_ptr<MvIPMap> allow,
                 std::unique_ptr<MvIPMap> deny);

private:
    mutable MvMutexSync m_guard;
    std::unique_ptr<MvIPMap> m_allow;
    std::unique_ptr<MvIPMap> m_deny;
    std::unique_ptr<MvCfgIPFilterList> m_filters;
};

// The process-wide sets.
MvCfgIPLists& MvCfgIPListsProcess();
bool MvCfgIPListCheck(uint32_t address, uint64_t channel);

// One list file; null when it cannot be opened.
std::unique_ptr<MvIPMap> MvCfgReadIPList(const char* path);
// The whole filter file into `out`; true when it is not empty.
bool MvCfgIPFilterLoadData(const char* path, std::string& out);
// Fills one filter from a "FILTER" array; false on the first bad member.
bool MvCfgParseFilter(tagMvCfgIPFilter& filter, json_object* array);
// The filter list of a filter file's text; null (after its message) when the file is refused.
std::unique_ptr<MvCfgIPFilterList> MvCfgParseFilterFile(const std::string& text);

// One pass of the loader: each configured file (empty name: not configured) is read on its
// own and installed when good; a file that fails leaves its previous set in force.
void MvCfgIPFilterLoadPass(MvCfgIPLists& lists, const std::string& filterFile,
                           const std::string& allowFile, const std::string& denyFile);
// The loader thread: a pass at once, then one 60 s after each pass ends, forever; a call of
// MvCfgIPFilterReloadNow makes the next pass start at once.
void* MvCfgIPFilterLoaderThread(void*);
void MvCfgIPFilterReloadNow();
// Starts the loader when any of the three file keys is set; false when it could not be started.
bool MvCfgStartIPFilterLoader();
