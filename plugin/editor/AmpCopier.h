#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

class LumbraRigAudioProcessor;
class NamStage;

/**
    Copies one amp path's settings and model files to the other: the ten
    parameters of the path (level, pan, on switch, Color stage and gates) and
    the models of its main and Color slots. The tuner, spring and output
    parameters are never touched.

    A parameter is written only where its value differs from the source's, as
    one host gesture (begin, set, end); equal amps open no gesture at all. A
    model follows only when the source slot names a file that it has not found
    missing; otherwise the target slot keeps its model. The file system is
    never asked.

    Message thread.
*/
struct AmpCopier
{
    struct ParameterPair
    {
        const char* ampA;
        const char* ampB;
    };

    /** The parameters of one amp path and their counterparts on the other. */
    static const std::array<ParameterPair, 10> ampParameterPairs;

    /** Everything of the source amp into the other: amp A into amp B when aToB,
        else amp B into amp A. */
    static void copyAmp (LumbraRigAudioProcessor& processor, bool aToB);

    /** The ten parameters only. IDs the tree does not hold are skipped. */
    static void copyParameters (juce::AudioProcessorValueTreeState& parameters, bool aToB);

    /** Asks `to` to load the model file of `from`, when `from` names one and
        has not found it missing; otherwise leaves `to` as it is. The load runs
        on `to`'s loader thread, which finds out whether the file is there. */
    static void copySlotModel (const NamStage& from, NamStage& to);
};
