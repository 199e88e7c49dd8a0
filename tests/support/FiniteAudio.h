#pragma once

// Runs noise through a prepared processor (the plug-in's own, or the built
// module as a host loads it) and tells whether everything that came out is
// finite.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace zelk_test
{

inline bool processesFiniteAudio (juce::AudioProcessor& processor, int numChannels, int blockSize, int blocks = 8)
{
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::MidiBuffer midi;
    juce::Random random (11);

    for (int block = 0; block < blocks; ++block)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (ch, i, random.nextFloat() - 0.5f);

        processor.processBlock (buffer, midi);

        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < blockSize; ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;
    }
    return true;
}

} // namespace zelk_test
