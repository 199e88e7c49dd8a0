/*
 * Holds the editor's colours as inline static members, so this header alone defines them and every
 * file that includes it shares one object per colour. The values are fixed constants with no theme
 * or run-time switching.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

// Every colour the editor draws with. All entries are fully opaque; the hex
// digits read alpha, red, green, blue.
struct Palette
{
    static inline const juce::Colour bgWindow       { 0xff0b0c0eu };
    static inline const juce::Colour bgPanel        { 0xff121317u };
    static inline const juce::Colour bgWell         { 0xff060709u };
    static inline const juce::Colour bgControl      { 0xff191b20u };
    static inline const juce::Colour bgControlHover { 0xff20232au };
    static inline const juce::Colour outline        { 0xff2f333cu };
    static inline const juce::Colour outlineHover   { 0xff3c414cu };
    static inline const juce::Colour text           { 0xffe3e7ecu };
    static inline const juce::Colour textDim        { 0xffaab0bdu };
    // accentDim and accentSharp are their own constants, not worked out from accent, so changing
    // accent leaves them as they are.
    static inline const juce::Colour accent         { 0xffb6ff1au };
    static inline const juce::Colour accentText     { 0xffb6ff1au }; // same value as accent, kept apart on purpose
    static inline const juce::Colour accentDim      { 0xff556b2au };
    static inline const juce::Colour accentSharp    { 0xff8fce2bu };
    static inline const juce::Colour titleText      { 0xffc0d96au };
    static inline const juce::Colour violet         { 0xff8a2be2u };
    static inline const juce::Colour violetLight    { 0xffb07bffu };
    static inline const juce::Colour violetDim      { 0xff5a4a78u };
    static inline const juce::Colour amber          { 0xffffb31au };

    static inline const juce::Colour transparent    { 0x00000000u };
    static inline const juce::Colour white          { 0xffffffffu };
};
