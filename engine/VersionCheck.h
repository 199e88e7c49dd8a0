#pragma once

// The model-file version rule: "0.5.0" up to "0.7.0" load, later 0.7 patch
// levels load with a warning on standard error, everything else is refused.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nam
{

struct ModelVersion
{
    int major = 0;
    int minor = 0;
    int patch = 0;
};

/** A checker's verdict; when several checkers answer, the highest counts. */
enum class VersionSupport : int
{
    unsupported = 0,
    partial = 1,
    full = 2
};

class IVersionSupportChecker
{
public:
    virtual ~IVersionSupportChecker() = default;
    virtual VersionSupport check_support (const std::string& version) = 0;
};

/** The process-wide list of checkers (one core checker), created on first use. */
std::vector<std::shared_ptr<IVersionSupportChecker>>& version_support_checkers();

/** Held while the checkers are asked; usable from static initialisation on. */
extern std::mutex version_checkers_mutex;

/** Returns for full or partial support (printing one warning line to standard
    error for partial); throws std::runtime_error
    "Model config is an unsupported version " + version + "." otherwise. */
void check_model_version (std::string version);

/** Splits "a.b.c" into numbers as std::stoi reads them. Throws std::invalid_argument
    "Invalid version string: ..." or "Negative version component: ...", and
    std::out_of_range "Version string out of range: ...". */
ModelVersion parse_version (const std::string& version);

} // namespace nam
