// The set-top-box packetizer and the GOP feed of a box session (see ott_packetizer.h).
#include "ott_packetizer.h"

#include "storagemgr.h"

// Only the count is cleared; the records already in m_records stay allocated.
void MvADatas::ResetDatas() { m_count = 0; }
MvAData* MvADatas::Find(uint16_t) { return nullptr; }
const MvAData* MvADatas::Find(uint16_t) const { return nullptr; }
// Each call appends a new record, even for a pid that was added before, and m_count follows
// m_records.size(). The returned reference stays valid when the vector grows, because each record
// lives in its own unique_ptr allocation.
MvAData& MvADatas::Add(uint16_t pid) {
    m_records.push_back(std::make_unique<MvAData>());
    m_records.back()->pid = pid;
    m_count = m_records.size();
    return *m_records.back();
}
void MvADatas::CopyFrom(const MvADatas&) {}
uint32_t MvADatas::CarryBytes() const { return 0; }

int32_t Packetizer::EndIndex() const { return -1; }

const uint8_t* Packetizer::Build(const HSCGop&, const MvOTTCMD&, uint32_t, MvADatas&,
                                 const MvOTTPackOptions&) {
    return nullptr;
}

// Keeps m_users equal to the number of holders. Holding the same record again changes nothing, so
// a repeated Hold is not counted twice. The old record is released before the new one is taken,
// and passing nullptr only releases. Relaxed ordering is used because the counter publishes no
// other data.
void MvOTTRecordHold::Hold(HSCCIDInfo* record) {
    if (m_record == record) return;
    if (m_record != nullptr) m_record->m_users.fetch_sub(1, std::memory_order_relaxed);
    m_record = record;
    if (m_record != nullptr) m_record->m_users.fetch_add(1, std::memory_order_relaxed);
}

MvOTTLoadEnv MvOTTLoadEnv::Process() { return MvOTTLoadEnv{}; }

// Takes the environment from MvOTTLoadEnv::Process and hands over to the overload that takes an
// environment.
const uint8_t* HSCGetSMData(Packetizer& packetizer, MvOTTRecordHold& record, MvOTTCMD& cmd,
                            int& unit, MvGopList& list, MvADatas& audioMap, uint32_t mss,
                            ITGRTPSessionHolder& holder) {
    return HSCGetSMData(MvOTTLoadEnv::Process(), packetizer, record, cmd, unit, list, audioMap,
                        mss, holder);
}

// Sets unit to 0 and returns no data.
const uint8_t* HSCGetSMData(const MvOTTLoadEnv&, Packetizer&, MvOTTRecordHold&, MvOTTCMD&,
                            int& unit, MvGopList&, MvADatas&, uint32_t, ITGRTPSessionHolder&) {
    unit = 0;
    return nullptr;
}
