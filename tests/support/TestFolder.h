#pragma once

// A fresh, empty folder for the running test: <test tmp>/<group>/<test name>.

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace zelk_test
{

inline void makeFreshTestFolder (juce::File& dir, const char* group)
{
    dir = juce::File (ZELK_TEST_TMP_DIR).getChildFile (group).getChildFile (
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir.deleteRecursively();
    // Tests run in parallel processes that share the parent folder, so
    // create it race-free (JUCE's createDirectory fails when another
    // process creates the parent at the same moment).
    std::error_code ec;
    std::filesystem::create_directories (dir.getFullPathName().toStdString(), ec);
    ASSERT_TRUE (dir.isDirectory()) << ec.message();
}

} // namespace zelk_test
