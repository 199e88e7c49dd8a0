// The built ZELK.vst3, loaded the way a host loads it: through JUCE's VST3
// hosting and the module's own factory, never by constructing the processor.

#include "tools/ZelkHosting.h"

#include "engine/ModelFile.h"
#include "plugin/stages/LoudnessMeasurement.h"

#include "pluginterfaces/base/ipluginbase.h"

#include "tests/support/LinearModelFile.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
constexpr int loadTimeoutMs = 60000;

juce::File builtBundle()
{
    // ZELK_BUILT_VST3_BINARY_DIR is <bundle>/Contents/<architecture>.
    return juce::File (ZELK_BUILT_VST3_BINARY_DIR).getParentDirectory().getParentDirectory();
}

/** The 35 parameter names in the order hosts list them. */
const juce::StringArray parameterNames {
    "Amp A Level", "Amp B Level",   "Amp A Pan",    "Amp B Pan",     "Amp A On",      "Amp B On",
    "Color On",    "Color Gate",    "Color Level",  "Color Mix",     "Color On",      "Color Gate",
    "Color Level", "Color Mix",     "Pre Gate",     "Pre Gate Hard", "Gate Hard",     "Pre Gate",
    "Pre Gate Hard", "Gate Hard",   "Spring On",    "Amount",        "Decay",         "Dispersion",
    "Boing",       "Spring Gate",   "Tuner On",     "Reference A4",  "Transpose",     "Response",
    "Instrument",  "Input Gate",    "Note Labels",  "Tuner Mute",    "Output",
};

class HostedPluginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        zelk_test::makeFreshTestFolder (dir, "host");
    }

    void TearDown() override { dir.deleteRecursively(); }

    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        juce::String error;
        auto instance = zelk::hosting::loadPlugin (builtBundle(), rate, blockSize, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    juce::File writeLinear (const juce::String& name, float weight) const
    {
        return zelk_test::writeLinearModel (dir, name, weight);
    }

    /** The slot's normalising gain for a model file, from the engine's own build. */
    static double normalisingGain (const juce::File& file)
    {
        auto model = nam::load_model_file (file.getFullPathName().toStdString(), false);
        model->reset (rate, blockSize);
        const auto level = measureModelLoudness (*model, rate, blockSize);
        EXPECT_TRUE (level.valid);
        return std::pow (10.0, std::clamp (-18.0 - level.levelDb, -12.0, 30.0) / 20.0);
    }

    static void setSlotPath (juce::XmlElement& tree, const juce::String& slot, const juce::File& file)
    {
        if (auto* old = tree.getChildByName (slot))
            tree.removeChildElement (old, true);
        tree.createNewChildElement (slot)->setAttribute ("path", file.getFullPathName());
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File dir;
};

template <typename Interface>
struct Released
{
    void operator() (Interface* p) const { p->release(); }
};
} // namespace

TEST_F (HostedPluginTest, FactoryDescribesOneProcessorAndOneControllerWithFixedIds)
{
    juce::String error;
    const auto description = zelk::hosting::describePlugin (builtBundle(), error);
    ASSERT_NE (description, nullptr) << error;
    EXPECT_EQ (description->name, "ZELK");
    EXPECT_EQ (description->manufacturerName, "Vornle");
    EXPECT_EQ (description->version, "0.4.0");
    EXPECT_EQ (description->category, "Fx|Distortion");
    EXPECT_EQ (description->pluginFormatName, "VST3");
    EXPECT_FALSE (description->isInstrument);

    const auto binary = juce::File (ZELK_BUILT_VST3_BINARY_DIR).getChildFile ("ZELK.so");
    void* module = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << dlerror();
    using GetFactory = Steinberg::IPluginFactory* (*)();
    auto getFactory = reinterpret_cast<GetFactory> (dlsym (module, "GetPluginFactory"));
    ASSERT_NE (getFactory, nullptr);
    std::unique_ptr<Steinberg::IPluginFactory, Released<Steinberg::IPluginFactory>> factory (getFactory());
    ASSERT_NE (factory, nullptr);

    Steinberg::PFactoryInfo info;
    ASSERT_EQ (factory->getFactoryInfo (&info), Steinberg::kResultOk);
    EXPECT_STREQ (info.vendor, "Vornle");

    // The class IDs derive from the maker code 'Qmrt' and the plug-in code 'Zelk'
    // (no VST2 replacement); saved sessions refer to them.
    const Steinberg::TUID processorId = INLINE_UID (0xABCDEF01, 0x9182FAEB, 0x516D7274, 0x5A656C6B);
    const Steinberg::TUID controllerId = INLINE_UID (0xABCDEF01, 0x1234ABCD, 0x516D7274, 0x5A656C6B);

    int processors = 0, controllers = 0;
    for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
    {
        Steinberg::PClassInfo classInfo;
        ASSERT_EQ (factory->getClassInfo (i, &classInfo), Steinberg::kResultOk);
        const std::string category (classInfo.category);

        if (category == "Audio Module Class")
        {
            ++processors;
            EXPECT_EQ (std::memcmp (classInfo.cid, processorId, sizeof (Steinberg::TUID)), 0);
            EXPECT_STREQ (classInfo.name, "ZELK");
        }
        else if (category == "Component Controller Class")
        {
            ++controllers;
            EXPECT_EQ (std::memcmp (classInfo.cid, controllerId, sizeof (Steinberg::TUID)), 0);
        }
    }
    EXPECT_EQ (processors, 1);
    EXPECT_EQ (controllers, 1);

    factory.reset();
    dlclose (module);
}

TEST_F (HostedPluginTest, AcceptsMatchingMonoAndStereoAndRefusesMismatchedLayouts)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    using Set = juce::AudioChannelSet;

    const struct
    {
        Set in, out;
        bool accepted;
    } cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::stereo(), Set::mono(), false },
        { Set::mono(), Set::stereo(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (plugin->setBusesLayout (layout), c.accepted) << c.in.getDescription() << " -> " << c.out.getDescription();

        if (c.accepted)
        {
            EXPECT_EQ (plugin->getMainBusNumInputChannels(), c.in.size());
            EXPECT_EQ (plugin->getMainBusNumOutputChannels(), c.out.size());
        }
    }
}

TEST_F (HostedPluginTest, HostSeesTheThirtyFiveParametersAndTheBypass)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);

    const auto& parameters = plugin->getParameters();
    ASSERT_EQ (parameters.size(), parameterNames.size() + 1);

    for (int i = 0; i < parameterNames.size(); ++i)
        EXPECT_EQ (parameters[i]->getName (100), parameterNames[i]) << i;

    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (bypass, parameters.getLast());
}

TEST_F (HostedPluginTest, LinearModelInAmpAPlaysThroughTheChain)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    auto* slots = zelk::hosting::getSlotStatusQuery (*plugin);
    ASSERT_NE (slots, nullptr);
    plugin->prepareToPlay (rate, blockSize);

    const auto model = writeLinear ("amp a.nam", 0.5f);
    auto tree = zelk::hosting::getStateTree (*plugin);
    ASSERT_NE (tree, nullptr);
    setSlotPath (*tree, "NAM_A", model);
    zelk::hosting::setStateTree (*plugin, *tree);

    ASSERT_EQ (slots->waitForIdleSlots (loadTimeoutMs), 1);
    char message[512] = {};
    ASSERT_EQ (slots->getSlotState ("NAM_A", message, sizeof (message)), ZelkSlotStatusQuery::loaded) << message;

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (int b = 0; b < 200; ++b) // the slot's gain settles on silence
    {
        buffer.clear();
        plugin->processBlock (buffer, midi);
    }

    // Amp A on at 0 dB and centred, output at 0 dB, everything else off.
    const double gain = 0.5 * normalisingGain (model) * std::cos (juce::MathConstants<double>::pi / 4.0);
    juce::Random random (11);
    for (int b = 0; b < 4; ++b)
    {
        juce::AudioBuffer<float> in (2, blockSize);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                in.setSample (c, i, random.nextFloat() - 0.5f);

        buffer.makeCopyOf (in);
        plugin->processBlock (buffer, midi);

        for (int i = 0; i < blockSize; ++i)
        {
            const double expected = gain * 0.5 * (in.getSample (0, i) + in.getSample (1, i));
            ASSERT_NEAR (buffer.getSample (0, i), expected, 5e-5 * std::abs (expected) + 1e-6) << i;
            ASSERT_NEAR (buffer.getSample (1, i), expected, 5e-5 * std::abs (expected) + 1e-6) << i;
        }
    }

    plugin->releaseResources();
}

TEST_F (HostedPluginTest, StateFromOneInstanceRestoresEveryParameterAndSlotInAnother)
{
    auto first = load();
    ASSERT_NE (first, nullptr);
    first->prepareToPlay (rate, blockSize);

    // The host moves every parameter away from its default; the processor hears
    // the changes with the next block, as in a session.
    const auto& parameters = first->getParameters();
    for (int i = 0; i < parameterNames.size(); ++i)
    {
        auto* parameter = parameters[i];
        const float target = parameter->getDefaultValue() < 0.5f ? 0.77f : 0.23f;
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (target);
        parameter->endChangeGesture();
    }

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    buffer.clear();
    first->processBlock (buffer, midi);

    auto tree = zelk::hosting::getStateTree (*first);
    ASSERT_NE (tree, nullptr);
    setSlotPath (*tree, "NAM_A", writeLinear ("a.nam", 0.5f));
    setSlotPath (*tree, "COLOR_B", writeLinear ("color b.nam", 0.25f));
    zelk::hosting::setStateTree (*first, *tree);
    ASSERT_EQ (zelk::hosting::getSlotStatusQuery (*first)->waitForIdleSlots (loadTimeoutMs), 1);

    const auto saved = zelk::hosting::getComponentState (*first);
    const auto savedTree = zelk::hosting::parseStateBytes (saved);
    ASSERT_NE (savedTree, nullptr);

    int changed = 0;
    for (int i = 0; i < parameterNames.size(); ++i)
        if (std::abs (parameters[i]->getValue() - parameters[i]->getDefaultValue()) > 1e-6f)
            ++changed;
    EXPECT_EQ (changed, parameterNames.size()) << "the changes reached the processor";

    auto second = load();
    ASSERT_NE (second, nullptr);
    zelk::hosting::setComponentState (*second, saved);
    ASSERT_EQ (zelk::hosting::getSlotStatusQuery (*second)->waitForIdleSlots (loadTimeoutMs), 1);

    const auto restoredTree = zelk::hosting::getStateTree (*second);
    ASSERT_NE (restoredTree, nullptr);
    EXPECT_TRUE (restoredTree->isEquivalentTo (savedTree.get(), false))
        << restoredTree->toString().toStdString() << "\n" << savedTree->toString().toStdString();

    for (const auto* slot : { "NAM_A", "COLOR_B" })
    {
        ASSERT_NE (restoredTree->getChildByName (slot), nullptr);
        EXPECT_EQ (restoredTree->getChildByName (slot)->getStringAttribute ("path"),
                   savedTree->getChildByName (slot)->getStringAttribute ("path"));
        EXPECT_EQ (zelk::hosting::getSlotStatusQuery (*second)->getSlotState (slot, nullptr, 0),
                   ZelkSlotStatusQuery::loaded) << slot;
    }

    // What the host shows: a switch set to 0.77 reads "On" in both, though the
    // restored one holds it as 1.
    for (int i = 0; i < parameterNames.size(); ++i)
        EXPECT_EQ (second->getParameters()[i]->getCurrentValueAsText(), parameters[i]->getCurrentValueAsText())
            << parameterNames[i];

    first->releaseResources();
}
