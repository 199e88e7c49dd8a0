#include "plugin/editor/AmpCopier.h"

#include "plugin/processor/LumbraRigAudioProcessor.h"
#include "plugin/stages/NamStage.h"

const std::array<AmpCopier::ParameterPair, 10> AmpCopier::ampParameterPairs { {
    { "namvola", "namvolb" },
    { "nampana", "nampanb" },
    { "namona", "namonb" },
    { "ampa_fuzz_on", "ampb_fuzz_on" },
    { "ampa_fuzz_gate", "ampb_fuzz_gate" },
    { "ampa_fuzz_level", "ampb_fuzz_level" },
    { "ampa_fuzz_mix", "ampb_fuzz_mix" },
    { "ampa_pregate", "ampb_pregate" },
    { "ampa_pregate_hard", "ampb_pregate_hard" },
    { "ampa_gate_hard", "ampb_gate_hard" },
} };

void AmpCopier::copyAmp (LumbraRigAudioProcessor& processor, bool aToB)
{
    copyParameters (processor.apvts, aToB);

    if (aToB)
    {
        copySlotModel (processor.namA, processor.namB);
        copySlotModel (processor.colorA, processor.colorB);
    }
    else
    {
        copySlotModel (processor.namB, processor.namA);
        copySlotModel (processor.colorB, processor.colorA);
    }
}

void AmpCopier::copyParameters (juce::AudioProcessorValueTreeState& parameters, bool aToB)
{
    for (const auto& pair : ampParameterPairs)
    {
        auto* source = parameters.getParameter (aToB ? pair.ampA : pair.ampB);
        auto* target = parameters.getParameter (aToB ? pair.ampB : pair.ampA);
        if (source == nullptr || target == nullptr)
            continue;

        const float value = source->getValue();

        // Written as "not equal" so that a NaN on either side counts as a change.
        if (! (target->getValue() == value))
        {
            target->beginChangeGesture();
            target->setValueNotifyingHost (value);
            target->endChangeGesture();
        }
    }
}

void AmpCopier::copySlotModel (const NamStage& from, NamStage& to)
{
    juce::ValueTree tree ("AMPCOPY");
    from.saveState (tree);

    const auto path = tree.getChild (0).getProperty ("path").toString();

    // What the source slot knows of its file is enough: the file system is
    // never asked here, on the message thread, where a share that stopped
    // answering would freeze the window. A file the source has found missing
    // (a path that is not absolute here among them) is not copied; one it has
    // not looked at yet is left to the target's load to find, which plays its
    // model on when the file is not there.
    if (path.isEmpty() || from.isFileMissing())
        return;

    to.requestLoad (path);
}
