// Fast channel change loading (see ott_fcc.h).
#include "ott_fcc.h"

void MvGopsFree(MvGopList& list) { list.clear(); }

MvFCCEnv MvFCCEnv::Process() { return MvFCCEnv{}; }

// Takes the environment from MvFCCEnv::Process and hands over to the overload that takes an
// environment. The result comes from that overload.
bool MvGetFCCData(ITGRTPSessionHolder& holder, HSCCIDInfo* record, uint64_t gop, MvGopList& list,
                  int& unit, bool verbose) {
    return MvGetFCCData(MvFCCEnv::Process(), holder, record, gop, list, unit, verbose);
}

// Sets unit to MV_FCC_UNIT_NOTYET and returns false. The list is left untouched.
bool MvGetFCCData(const MvFCCEnv&, ITGRTPSessionHolder&, HSCCIDInfo*, uint64_t, MvGopList&,
                  int& unit, bool) {
    unit = MV_FCC_UNIT_NOTYET;
    return false;
}

MvAsyncReaderContext::MvAsyncReaderContext() : env(MvFCCEnv::Process()) {}
MvAsyncReaderContext::~MvAsyncReaderContext() = default;
void MvAsyncReaderContext::SetStatus(int status) { m_status = status; }
// The pending read is discarded before the status becomes MV_READER_IDLE. This way the context
// never reports idle while m_read still holds a read.
void MvAsyncReaderContext::Discard() {
    m_read.Discard();
    m_status = MV_READER_IDLE;
}

// Stores MV_READER_MISSING in the context and returns it through GetStatus, so the return value
// and the context always agree.
int MvGetFCCDataAsync(MvAsyncReaderContext& context, MvGopList&, uint64_t, bool) {
    context.SetStatus(MV_READER_MISSING);
    return context.GetStatus();
}

// As in the start call, the stored status (here MV_READER_FAILED) is the value returned.
int MvFinishFCCDataAsync(MvAsyncReaderContext& context, MvGopList&, uint64_t, bool) {
    context.SetStatus(MV_READER_FAILED);
    return context.GetStatus();
}
