// Helpers of the live input tests: capturing what the logger prints, scratch files, and reading
// the media fixtures.
#pragma once

#include "mvtest_fixtures.h"
#include "mvtest_log.h"
#include "mvtest_media.h"

namespace livetest {

using mvtest::CaptureLog;
using mvtest::CountOf;
using mvtest::LoadFixture;
using mvtest::ScratchDir;

}  // namespace livetest
