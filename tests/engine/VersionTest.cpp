/*
 * Checks how nam::check_model_version sorts version strings into four outcomes: accepted silently,
 * accepted with one warning on stderr, refused with a runtime_error, or ended with out_of_range
 * when a number will not fit in an int. A second test pins how nam::parse_version reads each of
 * the three parts and which invalid_argument messages it throws. Each call in the table runs with
 * stderr captured, so the printed warning and the thrown text are both compared in full. A last
 * test uses strings of 200000 characters and expects the same verdicts and messages as short ones
 * get.
 */
#include "engine/VersionCheck.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{

enum class Verdict
{
    silent,
    warns,
    refused,
    out_of_range
};

TEST (VersionTest, VersionRule)
{
    struct Row
    {
        std::string version;
        Verdict verdict;
    };
    // 0.5.0 up to 0.7.0 pass quietly, and leading zeros are allowed, so 00.006.000 reads as 0.6.0.
    // Later 0.7 patches warn. Other minors or majors, two or four parts, prefixes, suffixes,
    // whitespace and the empty string are refused, and parts too large for an int end in
    // out_of_range.
    const Row rows[] = {
        { "0.5.0", Verdict::silent },       { "0.6.3", Verdict::silent },      { "0.7.0", Verdict::silent },
        { "00.006.000", Verdict::silent },  { "0.5.99", Verdict::silent },     { "0.7.1", Verdict::warns },
        { "0.7.12", Verdict::warns },       { "0.4.9", Verdict::refused },     { "0.8.0", Verdict::refused },
        { "1.0.0", Verdict::refused },      { "1.7.0", Verdict::refused },     { "0.6", Verdict::refused },
        { "0.6.0.1", Verdict::refused },    { "v0.6.0", Verdict::refused },    { "0.6.0-beta", Verdict::refused },
        { " 0.6.0", Verdict::refused },     { "0.6.0\n", Verdict::refused },   { "", Verdict::refused },
        { "0.99999999999.0", Verdict::out_of_range },
        { "99999999999.0.0", Verdict::out_of_range },
    };

    for (const auto& row : rows)
    {
        ::testing::internal::CaptureStderr();
        std::string error;
        bool range_error = false;
        try
        {
            nam::check_model_version (row.version);
        }
        catch (const std::out_of_range& e)
        {
            // Refused rows and out-of-range rows both carry a message, so this flag tells the two
            // apart.
            range_error = true;
            error = e.what();
        }
        catch (const std::runtime_error& e)
        {
            error = e.what();
        }
        const std::string printed = ::testing::internal::GetCapturedStderr();
        const std::string where = "version '" + row.version + "'";

        switch (row.verdict)
        {
            case Verdict::silent:
                EXPECT_EQ (error, "") << where;
                EXPECT_EQ (printed, "") << where;
                break;
            case Verdict::warns:
                EXPECT_EQ (error, "") << where;
                EXPECT_EQ (printed, "Model config is a partially-supported version " + row.version
                                        + ". Continuing with partial support.\n")
                    << where;
                break;
            case Verdict::refused:
                EXPECT_FALSE (range_error) << where;
                // The message repeats the string as given, so '0.6.0\n' keeps its newline inside
                // the text.
                EXPECT_EQ (error, "Model config is an unsupported version " + row.version + ".") << where;
                EXPECT_EQ (printed, "") << where;
                break;
            case Verdict::out_of_range:
                EXPECT_TRUE (range_error) << where;
                EXPECT_EQ (error, "Version string out of range: " + row.version) << where;
                break;
        }
    }
}

TEST (VersionTest, ParseVersionReadsNumbersAsStoiDoes)
{
    struct Row
    {
        std::string text;
        int major, minor, patch;
    };
    // Parts are read the way std::stoi reads them: leading spaces and a plus sign are skipped, and
    // reading stops at the first non-digit. So ' 1.+2.3x' gives 1, 2, 3 and '4.5.6\n7' gives patch
    // 6.
    for (const auto& row : { Row { "00.006.000", 0, 6, 0 }, Row { " 1.+2.3x", 1, 2, 3 }, Row { "4.5.6\n7", 4, 5, 6 } })
    {
        const auto v = nam::parse_version (row.text);
        EXPECT_EQ (v.major, row.major) << row.text;
        EXPECT_EQ (v.minor, row.minor) << row.text;
        EXPECT_EQ (v.patch, row.patch) << row.text;
    }

    struct Bad
    {
        std::string text;
        std::string message;
    };
    // A part that starts with no digit, only two parts, or an empty part all give the same
    // invalid_argument wording; a negative part gets its own wording.
    for (const auto& bad : { Bad { "a.1.1", "Invalid version string: a.1.1" }, Bad { "1.2", "Invalid version string: 1.2" },
                             Bad { "1..3", "Invalid version string: 1..3" },
                             Bad { "1.-2.3", "Negative version component: 1.-2.3" } })
    {
        try
        {
            nam::parse_version (bad.text);
            // Reached only if nothing was thrown; an exception of another type escapes to the
            // framework and fails the test as well.
            ADD_FAILURE() << bad.text;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ (e.what(), bad.message);
        }
    }
    // 3000000000 does not fit in an int, so this call ends in out_of_range rather than
    // invalid_argument.
    EXPECT_THROW (nam::parse_version ("1.2.3000000000"), std::out_of_range);
}

} // namespace

namespace
{

// A file's version string can be as long as the file; checking it must not
// take stack or time in proportion to its length beyond one pass.
TEST (VersionTest, VeryLongVersionStringsAreCheckedWithoutDeepRecursion)
{
    const std::string zeros (200000, '0');
    const std::string digits (200000, '7');

    // Leading zeros only: still version 0.5.0.
    EXPECT_NO_THROW (nam::check_model_version ("0.5." + zeros));

    // Each string is malformed and must be refused, not reported out of range. That includes '.' +
    // digits and digits + '..1', whose 200000-digit parts would not fit in an int, which shows the
    // shape is judged before any number's size.
    for (const std::string& version : { "0.5." + zeros + "x", zeros + ".", "." + digits, digits + "..1",
                                        std::string (200000, '.'), "0.5." + zeros + ".0" })
    {
        try
        {
            nam::check_model_version (version);
            ADD_FAILURE() << "accepted a version of " << version.size() << " characters";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (e.what(), "Model config is an unsupported version " + version + ".");
        }
    }

    // Well formed but with a 200000-digit minor, so out_of_range is expected rather than a
    // refusal.
    const std::string huge = "0." + digits + ".0";
    try
    {
        nam::check_model_version (huge);
        ADD_FAILURE() << "accepted a minor number of 200000 digits";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_EQ (e.what(), "Version string out of range: " + huge);
    }
}

} // namespace
