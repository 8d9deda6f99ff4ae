// What the statistics and metrics tests share: a fresh storage manager (without retention
// monitors, one I/O thread set per medium) and a storage table of their own, closed after the
// test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "../storage/storage_fixture.h"
#include "cfg.h"
#include "storagemgr.h"

class StatsStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ITGMainConf* conf = ITGGetMainConf();
        savedSlots_ = conf->READERSLOTS;
        conf->READERSLOTS = 1;
        mgr_ = std::make_unique<HSCStorageManager>(false);
    }
    void TearDown() override {
        mvtest::CloseStorage(mgr_, media_);
        ITGGetMainConf()->READERSLOTS = savedSlots_;
    }

    std::unique_ptr<HSCStorageManager> mgr_;
    std::map<uint16_t, tagITGStorageInfo> media_;
    int32_t savedSlots_ = 0;
};
