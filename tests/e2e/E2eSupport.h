// What the end-to-end suites share: where the programs are, waiting, and a
// program's output for a failure message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Harness.h"

namespace orv::e2e {

// Long enough for a whole match on a loaded machine.
inline constexpr int kLong = 120000;

inline const ProgramPaths kPaths{ORVANTA_RELAY_BIN, ORVANTA_CAMERA_BIN, ORVANTA_VIEWER_BIN, ORVANTA_SIMGAME_BIN};

inline void RunFor(int ms)
{
    WaitUntil([] { return false; }, ms);
}

// The program's lines, the last few thousand characters of them.
inline std::string Describe(Program& p)
{
    return (p.name() + ": " + p.lines().join(" | ").right(4000) + " / " + p.errorLines().join(" | ")).toStdString();
}

// Waits for a viewer started with --exit-when-done to see "Broadcast done.".
inline void ExpectDone(Program& viewer)
{
    ASSERT_TRUE(viewer.waitForExit(kLong)) << Describe(viewer);
    EXPECT_EQ(viewer.exitCode(), 0) << Describe(viewer);
}

} // namespace orv::e2e
