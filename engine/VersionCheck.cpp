/*
 * Decides whether a model file's version string may be loaded. check_model_version asks every
 * registered checker under version_checkers_mutex and keeps the highest verdict. The built-in
 * checker first requires the exact digits.digits.digits shape, then parses the string with
 * parse_version and compares it with fixed bounds. Parsing reads each component with std::stoi and
 * rethrows its exceptions with the whole string in the message.
 */
#include "engine/VersionCheck.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace nam
{

namespace
{
const char* const minimum_version = "0.5.0";
const char* const maximum_version = "0.7.0";

// The whole text is three runs of decimal digits joined by single dots. Matched
// by hand in one pass: a regular-expression engine may recurse once per
// character, and a file's version string can be arbitrarily long.
bool matches_version_pattern (const std::string& version)
{
    int runs = 0;
    bool in_digits = false;
    for (const char ch : version)
    {
        if (ch >= '0' && ch <= '9')
        {
            if (! in_digits)
                ++runs;
            in_digits = true;
        }
        else if (ch == '.' && in_digits && runs < 3)
            in_digits = false;
        else
            return false;
    }
    // The text must end in digits, so a trailing dot or an empty string is refused.
    return runs == 3 && in_digits;
}

bool is_below (const ModelVersion& a, const ModelVersion& b)
{
    // Compares major, then minor, then patch, like a dictionary order.
    if (a.major != b.major)
        return a.major < b.major;
    if (a.minor != b.minor)
        return a.minor < b.minor;
    return a.patch < b.patch;
}

class CoreVersionSupportChecker : public IVersionSupportChecker
{
public:
    VersionSupport check_support (const std::string& version) override
    {
        if (! matches_version_pattern (version))
            return VersionSupport::unsupported;

        const ModelVersion v = parse_version (version);
        const ModelVersion max = parse_version (maximum_version);
        const ModelVersion min = parse_version (minimum_version);

        // Examples: 0.4.9 is below the minimum. 0.8.0 fails the minor test. 0.7.3 passes both
        // tests and is partial. 0.6.12 and 0.7.0 are full.
        if (is_below (v, min))
            return VersionSupport::unsupported;
        if (v.major > max.major || v.minor > max.minor)
            return VersionSupport::unsupported;
        if (v.major == max.major && v.minor == max.minor && v.patch > max.patch)
            return VersionSupport::partial;
        return VersionSupport::full;
    }
};

int parse_component (const std::string& part, const std::string& whole)
{
    int value = 0;
    try
    {
        // std::stoi skips leading whitespace, accepts a sign and stops at the first non-digit, so
        // "3x" reads as 3. An empty part throws invalid_argument, and too many digits throw
        // out_of_range.
        value = std::stoi (part);
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range ("Version string out of range: " + whole);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument ("Invalid version string: " + whole);
    }
    // A sign is allowed by stoi, so a negative part such as "-1" has to be refused here.
    if (value < 0)
        throw std::invalid_argument ("Negative version component: " + whole);
    return value;
}
} // namespace

std::mutex version_checkers_mutex;

std::vector<std::shared_ptr<IVersionSupportChecker>>& version_support_checkers()
{
    // A function-local static is created once, on the first call, holding only the core checker;
    // callers add more under version_checkers_mutex.
    static std::vector<std::shared_ptr<IVersionSupportChecker>> checkers { std::make_shared<CoreVersionSupportChecker>() };
    return checkers;
}

ModelVersion parse_version (const std::string& version)
{
    // Parts end at the first dot, the next dot, and the end of the line.
    const auto first_dot = version.find ('.');
    // Without a first dot there is no second part, and an empty part makes parse_component throw.
    // Example: "0.7" splits into "0", "7" and "", so it throws "Invalid version string: 0.7".
    const auto second_dot = first_dot == std::string::npos ? std::string::npos : version.find ('.', first_dot + 1);
    const std::string first = version.substr (0, first_dot);
    const std::string second = first_dot == std::string::npos
                                   ? std::string()
                                   : version.substr (first_dot + 1, second_dot == std::string::npos ? std::string::npos
                                                                                                  : second_dot - first_dot - 1);
    std::string third;
    if (second_dot != std::string::npos)
    {
        third = version.substr (second_dot + 1);
        // The third part stops at a newline, so a trailing line break is not read as part of the
        // patch number.
        third = third.substr (0, third.find ('\n'));
    }

    ModelVersion result;
    result.major = parse_component (first, version);
    result.minor = parse_component (second, version);
    result.patch = parse_component (third, version);
    return result;
}

void check_model_version (std::string version)
{
    // Starts as unsupported, so with no checkers registered every version is refused.
    VersionSupport verdict = VersionSupport::unsupported;
    {
        std::lock_guard<std::mutex> lock (version_checkers_mutex);
        for (const auto& checker : version_support_checkers())
            verdict = std::max (verdict, checker->check_support (version));
    }

    if (verdict == VersionSupport::unsupported)
        throw std::runtime_error ("Model config is an unsupported version " + version + ".");
    if (verdict == VersionSupport::partial)
        std::cerr << "Model config is a partially-supported version " << version << ". Continuing with partial support."
                  << std::endl;
}

} // namespace nam
