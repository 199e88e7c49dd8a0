#pragma once

#include "engine/DSP.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace nam
{

using json = nlohmann::json;

/** An architecture's settings, read from a model file's "config"; builds the model. */
class ModelConfig
{
public:
    virtual ~ModelConfig() = default;

    /** Builds the model from the file's weights (moved in). */
    virtual std::unique_ptr<DSP> create (std::vector<float> weights, double expected_sample_rate) = 0;
};

using ConfigParser = std::function<std::unique_ptr<ModelConfig> (const json& config, double expected_sample_rate)>;

/** Architecture name (exact, case-sensitive) to parser. Filled during static
    initialisation and only read afterwards. */
class ConfigParserRegistry
{
public:
    /** Throws std::runtime_error "Config parser already registered for: " + name. */
    void add (const std::string& name, ConfigParser parser);

    bool has (const std::string& name) const;
    std::vector<std::string> names() const;

    /** Throws std::runtime_error "No config parser registered for architecture: " + name;
        the parser's own exceptions pass through unchanged. */
    std::unique_ptr<ModelConfig> parse_config (const std::string& architecture, const json& config,
                                               double expected_sample_rate) const;

private:
    std::unordered_map<std::string, ConfigParser> parsers;
};

/** The process's one registry, created on first use. */
ConfigParserRegistry& config_parser_registry();

/** One static object per architecture performs its registration. */
struct ConfigParserRegistrar
{
    ConfigParserRegistrar (const std::string& name, ConfigParser parser);
};

/** The only slimming method the "WaveNet" parser accepts. */
extern const std::string slimmable_method_name;

} // namespace nam
