// Helpers of the configuration tests: a temporary folder for configuration files and a load
// that returns what the logger printed meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cfg.h"
#include "mvtest_log.h"
#include "mvtest_media.h"

using mvtest::CountOf;

class CfgFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_scratch = std::make_unique<mvtest::ScratchDir>("mvcfgtest");
        ASSERT_TRUE(m_scratch->Ok());
        m_dir = m_scratch->Path();
    }
    void TearDown() override { m_scratch.reset(); }

    std::string Write(const std::string& name, const std::string& content) {
        return m_scratch->Write(name, content);
    }

    // Loads 'text' as a configuration file into 'conf'; returns the captured log output.
    std::string Load(ITGMainConf& conf, const std::string& text, bool initial = true,
                     bool* result = nullptr) {
        std::string path = Write("test.cfg", text);
        bool ok = false;
        std::string out = mvtest::CaptureLog([&] { ok = ITGLoadConfigInto(conf, path.c_str(), initial); });
        if (result != nullptr) *result = ok;
        return out;
    }

    std::unique_ptr<mvtest::ScratchDir> m_scratch;
    std::string m_dir;
};
