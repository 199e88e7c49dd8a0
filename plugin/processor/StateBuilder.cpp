#include "plugin/processor/StateBuilder.h"

#include "plugin/processor/StateReader.h"

#include <charconv>
#include <cmath>
#include <utility>

// What the plug-in saves of a state it applied is read again (see the header).
static_assert (StateBuilder::maxPathUnits <= StateReader::maxReferencesInValue);
static_assert (6 * StateBuilder::maxPathUnits <= StateReader::maxReferencesInValues);
static_assert (6 * StateBuilder::maxPathUnits * 8 + 64 * 1024 < StateReader::maxTextBytes);

namespace
{
const juce::Identifier paramType { "PARAM" };
const juce::Identifier idProperty { "id" };
const juce::Identifier valueProperty { "value" };
const juce::Identifier widthProperty { "uiW" };
const juce::Identifier pathProperty { "path" };
const juce::Identifier folderProperty { "folder" };
const juce::Identifier fileProperty { "file" };

/** The older layout's one slot child, which the first amp's slot still reads. */
const juce::Identifier olderSlotType { "NAM" };

size_t utf16UnitsOf (const juce::String& text)
{
    return juce::CharPointer_UTF16::getBytesRequiredFor (text.getCharPointer()) / 2;
}

/** The slot child the plug-in keeps of child: "path", "folder" and "file" as
    text, a path only while it can name a file, and "folder" and "file" only
    while together (with a separator between them) they can. */
juce::ValueTree slotChildOf (const juce::ValueTree& child)
{
    juce::ValueTree kept (child.getType());

    if (child.hasProperty (pathProperty))
        if (const auto path = child[pathProperty].toString(); StateBuilder::isKeptPath (path))
            kept.setProperty (pathProperty, path, nullptr);

    const auto folder = child[folderProperty].toString();
    const auto file = child[fileProperty].toString();
    if (utf16UnitsOf (folder) + 1 + utf16UnitsOf (file) <= static_cast<size_t> (StateBuilder::maxPathUnits))
    {
        if (child.hasProperty (folderProperty))
            kept.setProperty (folderProperty, folder, nullptr);
        if (child.hasProperty (fileProperty))
            kept.setProperty (fileProperty, file, nullptr);
    }

    return kept;
}
} // namespace

//==============================================================================
StateBuilder::StateBuilder (const juce::Identifier& type, std::vector<juce::RangedAudioParameter*> params,
                            const juce::StringArray& slotKeys)
    : rootType (type), parameters (std::move (params))
{
    for (size_t i = 0; i < parameters.size(); ++i)
        indexOfId.set (parameters[i]->getParameterID(), static_cast<int> (i));

    for (const auto& key : slotKeys)
        slotTypes.emplace_back (key);
    slotTypes.push_back (olderSlotType);
}

juce::ValueTree StateBuilder::build (const juce::ValueTree& tree) const
{
    if (! tree.isValid())
        return {};

    // One pass: the last usable value of each parameter, the first child of
    // each slot type.
    std::vector<std::optional<double>> values (parameters.size());
    std::vector<juce::ValueTree> slots (slotTypes.size());

    for (const auto& child : tree)
    {
        const auto type = child.getType();

        if (type == paramType)
        {
            const auto id = child[idProperty].toString();
            if (! indexOfId.contains (id))
                continue;

            if (const auto value = finiteNumberOf (child[valueProperty]))
                values[static_cast<size_t> (indexOfId[id])] = value;
            continue;
        }

        for (size_t i = 0; i < slotTypes.size(); ++i)
            if (type == slotTypes[i] && ! slots[i].isValid())
                slots[i] = child;
    }

    juce::ValueTree state (rootType);

    if (const int width = widthOf (tree[widthProperty]); width > 0)
        state.setProperty (widthProperty, width, nullptr);

    for (size_t i = 0; i < parameters.size(); ++i)
    {
        const auto& parameter = *parameters[i];
        const auto& range = parameter.getNormalisableRange();

        // Within the range, the value also stays finite as the parameter's float.
        const double value = values[i] ? juce::jlimit (static_cast<double> (range.start), static_cast<double> (range.end), *values[i])
                                       : static_cast<double> (parameter.convertFrom0to1 (parameter.getDefaultValue()));

        juce::ValueTree param (paramType);
        param.setProperty (idProperty, parameter.getParameterID(), nullptr);
        param.setProperty (valueProperty, value, nullptr);
        state.appendChild (param, nullptr);
    }

    for (const auto& slot : slots)
        if (slot.isValid())
            state.appendChild (slotChildOf (slot), nullptr);

    return state;
}

//==============================================================================
bool StateBuilder::isKeptPath (const juce::String& text)
{
    if (utf16UnitsOf (text) > static_cast<size_t> (maxPathUnits))
        return false;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        if (! StateReader::isUnicodeCharacter (static_cast<uint32_t> (p.getAndAdvance())))
            return false;

    return true;
}

int StateBuilder::widthOf (const juce::var& value)
{
    const auto number = finiteNumberOf (value);
    if (! number || *number < 1.0 || *number > maxWidth || std::floor (*number) != *number)
        return 0;
    return static_cast<int> (*number);
}

std::optional<double> StateBuilder::finiteNumberOf (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isBool())
        return static_cast<double> (static_cast<juce::int64> (value));

    if (value.isDouble())
    {
        const auto number = static_cast<double> (value);
        return std::isfinite (number) ? std::optional<double> (number) : std::nullopt;
    }

    if (! value.isString())
        return std::nullopt;

    auto text = value.toString().trim();
    if (text.startsWithChar ('+')) // from_chars takes a '-' but no '+'
        text = text.substring (1);

    // from_chars also reads "nan", "inf" and "infinity": a number starts with
    // a digit or a point.
    const char* const first = text.toRawUTF8();
    const char* const last = first + text.getNumBytesAsUTF8();
    const char digit = *first == '-' ? first[1] : first[0];
    if (! ((digit >= '0' && digit <= '9') || digit == '.'))
        return std::nullopt;

    double number = 0.0;
    const auto [end, error] = std::from_chars (first, last, number, std::chars_format::general);
    if (error != std::errc() || end != last || ! std::isfinite (number))
        return std::nullopt;
    return number;
}
