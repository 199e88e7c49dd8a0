/*
 * Picks the first preferred typeface name that the installed list holds, trying candidates in list
 * order. The candidate lists are built once, on first call, and live for the whole program.
 */
#include "plugin/editor/TypefaceChoice.h"

const juce::StringArray& monoFontCandidates()
{
    static const juce::StringArray names { "JetBrains Mono", "Cascadia Mono", "Consolas", "DejaVu Sans Mono",
                                           "Liberation Mono", "Courier New", "Menlo", "Monaco" };
    return names;
}

const juce::StringArray& uiFontCandidates()
{
    static const juce::StringArray names { "Inter", "Segoe UI", "Roboto", "Helvetica Neue",
                                           "Arial", "DejaVu Sans", "Liberation Sans" };
    return names;
}

juce::String chooseTypeface (const juce::StringArray& candidates,
                             const juce::StringArray& installed,
                             const juce::String& fallback)
{
    // Matching is case-sensitive: an installed "consolas" does not match "Consolas". With no
    // match, or with empty lists, the fallback is returned.
    for (const auto& candidate : candidates)
        if (installed.contains (candidate, false))
            return candidate;

    return fallback;
}
