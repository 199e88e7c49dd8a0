/*
 * Tests the architecture-name registry reached through config_parser_registry: has and
 * parse_config look up a name, and ConfigParserRegistrar registers a parser when constructed.
 * Unknown names and duplicate registrations throw runtime_errors whose exact text is checked.
 */
#include "engine/Linear.h"
#include "engine/ModelConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// The registry of this test program also holds the test suite's own
// architectures; that the engine alone registers exactly these five is checked
// by running zelk-architectures (tools/).
TEST (RegistryTest, TheFiveArchitecturesAreRegistered)
{
    for (const char* name : { "WaveNet", "LSTM", "Linear", "ConvNet", "SlimmableContainer" })
        EXPECT_TRUE (nam::config_parser_registry().has (name)) << name;
}

TEST (RegistryTest, LookupsAreExactAndCaseSensitive)
{
    // Lower case, mixed case, a trailing space and the empty name all miss, because lookups match
    // exactly and the error echoes the name as given.
    for (const std::string name : { "wavenet", "Wavenet", "linear", "Linear ", "" })
    {
        try
        {
            nam::config_parser_registry().parse_config (name, nam::json::object(), -1.0);
            ADD_FAILURE() << "'" << name << "' found";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (e.what(), "No config parser registered for architecture: " + name);
        }
    }
}

TEST (RegistryTest, ASecondRegistrationIsRefusedAndKeepsTheFirst)
{
    try
    {
        // Registering a taken name throws from the constructor. The parse_config call that follows
        // shows the original Linear parser still answers with a LinearConfig, not the
        // null-returning one.
        nam::ConfigParserRegistrar again ("Linear", [] (const nam::json&, double) -> std::unique_ptr<nam::ModelConfig> {
            return nullptr;
        });
        ADD_FAILURE() << "registered twice";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "Config parser already registered for: Linear");
    }

    auto config = nam::config_parser_registry().parse_config ("Linear", { { "receptive_field", 1 }, { "bias", false } }, -1.0);
    EXPECT_NE (dynamic_cast<nam::linear::LinearConfig*> (config.get()), nullptr);
}

} // namespace
