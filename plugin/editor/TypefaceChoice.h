#pragma once

#include <juce_graphics/juce_graphics.h>

// The typefaces the editor asks for, best first.
const juce::StringArray& monoFontCandidates();
const juce::StringArray& uiFontCandidates();

// The first candidate that appears in `installed` with exactly the same name
// (case-sensitive, whole name), or `fallback` when none does.
juce::String chooseTypeface (const juce::StringArray& candidates,
                             const juce::StringArray& installed,
                             const juce::String& fallback);
