/*
 * Maps each architecture name to the parser that turns a config into a ModelConfig. Registrar
 * objects add their parsers to the single function-local registry during static initialisation,
 * and parse_config later looks up the name and calls that parser.
 */
#include "engine/ModelConfig.h"

#include <stdexcept>

namespace nam
{

const std::string slimmable_method_name = "slice_channels_uniform";

void ConfigParserRegistry::add (const std::string& name, ConfigParser parser)
{
    // A duplicate name throws instead of replacing the parser, because emplace would otherwise
    // keep the first one without any error.
    if (parsers.count (name) != 0)
        throw std::runtime_error ("Config parser already registered for: " + name);
    parsers.emplace (name, std::move (parser));
}

bool ConfigParserRegistry::has (const std::string& name) const
{
    return parsers.count (name) != 0;
}

std::vector<std::string> ConfigParserRegistry::names() const
{
    std::vector<std::string> result;
    for (const auto& entry : parsers)
        result.push_back (entry.first);
    return result;
}

std::unique_ptr<ModelConfig> ConfigParserRegistry::parse_config (const std::string& architecture, const json& config,
                                                                 double expected_sample_rate) const
{
    const auto it = parsers.find (architecture);
    if (it == parsers.end())
        throw std::runtime_error ("No config parser registered for architecture: " + architecture);
    return it->second (config, expected_sample_rate);
}

ConfigParserRegistry& config_parser_registry()
{
    // A function-local static is built on first use, so registrars in other translation units can
    // call this before this file's own statics are initialised.
    static ConfigParserRegistry registry;
    return registry;
}

ConfigParserRegistrar::ConfigParserRegistrar (const std::string& name, ConfigParser parser)
{
    config_parser_registry().add (name, std::move (parser));
}

} // namespace nam
