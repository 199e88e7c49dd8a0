// The built ZELK.vst3, loaded the way a host loads it: through JUCE's VST3
// hosting and the module's own factory, never by constructing the processor.

#include "tools/ZelkHosting.h"

#include "engine/ModelFile.h"
#include "engine/WaveNet.h"
#include "engine/WaveNetConfig.h"
#include "plugin/stages/LoudnessMeasurement.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstunits.h"

#include "tests/support/LinearModelFile.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

namespace
{
// Used for every prepareToPlay and loadPlugin call, for parsing the WaveNet config and for the
// loudness measurement, so all of them run at one rate.
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
// Upper bound handed to waitForIdleSlots before a test gives up on a slot's build; the tests treat
// a return of 1 as every slot having settled within it.
constexpr int loadTimeoutMs = 60000;

// Climbs two folders up from the binary folder to the bundle root, which is what loadPlugin and
// describePlugin take.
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

// Each test gets a JUCE GUI initialiser that lives as long as the fixture, and a fresh folder for
// the model files it writes.
class HostedPluginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The model writers below put their files in dir, and TearDown deletes it with everything
        // in it.
        zelk_test::makeFreshTestFolder (dir, "host");
    }

    void TearDown() override { dir.deleteRecursively(); }

    // Goes through the same hosting path as a host would; EXPECT rather than ASSERT lets it return
    // null, so each caller asserts on the result itself.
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

    /** A WaveNet of the standard size (16 and 8 channels, twice ten dilations
        from 1 to 512) with random weights. */
    juce::File writeStandardWaveNet (const juce::String& name) const
    {
        using json = nlohmann::json;
        // Ten powers of two from 1 to 512 that add up to 1023; both layer arrays use the same
        // list.
        const json dilations = { 1, 2, 4, 8, 16, 32, 64, 128, 256, 512 };
        // Builds one layer array's JSON; only the sizes and whether the head has a bias differ
        // between the two arrays.
        const auto layers = [&] (int inputSize, int channels, int headSize, bool headBias) {
            return json { { "input_size", inputSize }, { "condition_size", 1 }, { "channels", channels },
                          { "head_size", headSize }, { "kernel_size", 3 }, { "dilations", dilations },
                          { "activation", "Tanh" }, { "gated", false }, { "head_bias", headBias } };
        };
        // The second array takes 16 inputs to match the first array's 16 channels and ends in a
        // head of size 1, the model's single output.
        const json config = { { "layers", { layers (1, 16, 8, false), layers (16, 8, 1, true) } }, { "head_scale", 0.02 } };

        // The engine's own parser and counter size the weight vector, so the file holds exactly as
        // many weights as the config calls for.
        const auto parsed = nam::wavenet::parse_wavenet_config (config, rate);
        const auto count = nam::wavenet::WaveNet::count_weights (parsed.in_channels, parsed.layer_arrays,
                                                                 parsed.with_head, parsed.head,
                                                                 parsed.condition_dsp.get());
        // The fixed seed 5 makes the file identical on every run, so both instances in a test read
        // the same weights.
        std::mt19937 random (5);
        std::uniform_real_distribution<float> weight (-0.3f, 0.3f);
        std::vector<float> weights (static_cast<size_t> (count));
        for (auto& w : weights)
            w = weight (random);

        // The JSON document the slot reads back: architecture and config together with the flat
        // weight list, at 48 kHz to match rate.
        const json file = { { "version", "0.5.4" }, { "architecture", "WaveNet" }, { "config", config },
                            { "weights", weights }, { "sample_rate", 48000 } };
        const auto path = dir.getChildFile (name);
        path.replaceWithText (file.dump());
        return path;
    }

    /** The slot's normalising gain for a model file, from the engine's own build. */
    static double normalisingGain (const juce::File& file)
    {
        // Builds the model through the engine's loader directly, not through the plug-in, then
        // resets it at the test's rate and block size before measuring.
        auto model = nam::load_model_file (file.getFullPathName().toStdString(), false);
        model->reset (rate, blockSize);
        const auto level = measureModelLoudness (*model, rate, blockSize);
        EXPECT_TRUE (level.valid);
        // Aims for −18 dB with the correction clamped to −12..+30 dB: a model measured at −24 dB
        // gets +6 dB, about ×1.995; one at +20 dB would want −38 dB but gets −12 dB, about ×0.251.
        return std::pow (10.0, std::clamp (-18.0 - level.levelDb, -12.0, 30.0) / 20.0);
    }

    // Removes any existing element of that name first, so the tree holds a single element for the
    // slot, carrying only the new path attribute.
    static void setSlotPath (juce::XmlElement& tree, const juce::String& slot, const juce::File& file)
    {
        if (auto* old = tree.getChildByName (slot))
            tree.removeChildElement (old, true);
        tree.createNewChildElement (slot)->setAttribute ("path", file.getFullPathName());
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File dir;
};

// Deleter for reference-counted VST3 objects: unique_ptr drops its reference with release()
// instead of deleting the object.
template <typename Interface>
struct Released
{
    void operator() (Interface* p) const { p->release(); }
};

// The class IDs derive from the maker code 'Qmrt' and the plug-in code 'Zelk'
// (no VST2 replacement); saved sessions refer to them.
const Steinberg::TUID processorId = INLINE_UID (0xABCDEF01, 0x9182FAEB, 0x516D7274, 0x5A656C6B);
// Compared byte for byte with the cid the factory reports for its controller class.
const Steinberg::TUID controllerId = INLINE_UID (0xABCDEF01, 0x1234ABCD, 0x516D7274, 0x5A656C6B);

/** The built module's binary, opened as a VST3 host opens it on Linux, and its
    plug-in factory; null with an error text when that fails. */
class OpenedModule
{
public:
    // Opens with RTLD_NOW so unresolved symbols fail at dlopen, and RTLD_LOCAL so the module's
    // symbols stay out of the process's global scope; ModuleEntry must succeed before
    // GetPluginFactory is called.
    OpenedModule()
    {
        const auto binary = juce::File (ZELK_BUILT_VST3_BINARY_DIR).getChildFile ("ZELK.so");
        handle = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            // On any failure error is set and factory stays null, which the tests check before
            // using the module.
            error = dlerror();
            return;
        }
        using Entry = bool (*) (void*);
        using GetFactory = Steinberg::IPluginFactory* (*)();
        auto entry = reinterpret_cast<Entry> (dlsym (handle, "ModuleEntry"));
        auto getFactory = reinterpret_cast<GetFactory> (dlsym (handle, "GetPluginFactory"));
        // ModuleExit is required here too, because the destructor calls it without checking again.
        if (entry == nullptr || getFactory == nullptr || dlsym (handle, "ModuleExit") == nullptr)
            error = "the module lacks ModuleEntry, ModuleExit or GetPluginFactory";
        else if (! (entered = entry (handle)))
            error = "ModuleEntry failed";
        else
            factory.reset (getFactory());
    }

    // Tears down in reverse: the factory reference is dropped, ModuleExit runs only if ModuleEntry
    // succeeded, and the library is closed last.
    ~OpenedModule()
    {
        factory.reset();
        if (entered)
            reinterpret_cast<bool (*)()> (dlsym (handle, "ModuleExit"))();
        if (handle != nullptr)
            dlclose (handle);
    }

    /** An instance of one of the factory's classes, as the interface asked for. */
    template <typename Interface>
    std::unique_ptr<Interface, Released<Interface>> create (const Steinberg::TUID classId) const
    {
        // If createInstance fails the pointer is reset to null, so the returned unique_ptr never
        // releases something that was not handed out.
        void* instance = nullptr;
        if (factory->createInstance (classId, Interface::iid, &instance) != Steinberg::kResultOk)
            instance = nullptr;
        return std::unique_ptr<Interface, Released<Interface>> (static_cast<Interface*> (instance));
    }

    // Null when opening the module failed; error then says why.
    std::unique_ptr<Steinberg::IPluginFactory, Released<Steinberg::IPluginFactory>> factory;
    juce::String error;

private:
    void* handle = nullptr;
    // Records whether ModuleEntry returned true, which decides whether the destructor calls
    // ModuleExit.
    bool entered = false;
};
} // namespace

// Checks the metadata twice: once through JUCE's description of the bundle, then through the raw
// factory, counting the classes of each category.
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

    const OpenedModule module;
    const auto& factory = module.factory;
    ASSERT_NE (factory, nullptr) << module.error;

    Steinberg::PFactoryInfo info;
    ASSERT_EQ (factory->getFactoryInfo (&info), Steinberg::kResultOk);
    EXPECT_STREQ (info.vendor, "Vornle");

    int processors = 0, controllers = 0;
    for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
    {
        Steinberg::PClassInfo classInfo;
        ASSERT_EQ (factory->getClassInfo (i, &classInfo), Steinberg::kResultOk);
        const std::string category (classInfo.category);

        // These are the VST3 SDK's category strings for the processor class and the controller
        // class; classes of any other category are counted in neither.
        if (category == "Audio Module Class")
        {
            ++processors;
            // sizeof(TUID) is 16, so the whole class ID must match the fixed one that saved
            // sessions use.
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
}

TEST_F (HostedPluginTest, ProcessorAndControllerListOneProgramNamedDefault)
{
    // As a host and the SDK's validator see it: the component and the
    // controller made by the factory, initialised and connected, each asked
    // for its program lists.
    const OpenedModule module;
    ASSERT_NE (module.factory, nullptr) << module.error;
    auto component = module.create<Steinberg::Vst::IComponent> (processorId);
    auto controller = module.create<Steinberg::Vst::IEditController> (controllerId);
    ASSERT_NE (component, nullptr);
    ASSERT_NE (controller, nullptr);
    // Initialised with no host context, as a bare validator does.
    ASSERT_EQ (component->initialize (nullptr), Steinberg::kResultOk);
    ASSERT_EQ (controller->initialize (nullptr), Steinberg::kResultOk);
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> componentPoint (component.get());
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> controllerPoint (controller.get());
    ASSERT_TRUE (componentPoint && controllerPoint);
    // Connected in both directions, as a host connects them, before either side is asked for its
    // program lists.
    componentPoint->connect (controllerPoint);
    controllerPoint->connect (componentPoint);

    const std::pair<const char*, Steinberg::FUnknown*> sides[] = { { "controller", controller.get() },
                                                                     { "component", component.get() } };
    // Both the controller and the component must answer IUnitInfo with the same single list
    // holding one program.
    for (const auto& [side, unknown] : sides)
    {
        SCOPED_TRACE (side);
        // Queries IUnitInfo through FUnknownPtr; the assertion fails if that side does not
        // implement it.
        Steinberg::FUnknownPtr<Steinberg::Vst::IUnitInfo> units (unknown);
        ASSERT_TRUE (units);
        ASSERT_EQ (units->getProgramListCount(), 1);
        Steinberg::Vst::ProgramListInfo list {};
        ASSERT_EQ (units->getProgramListInfo (0, list), Steinberg::kResultOk);
        EXPECT_EQ (list.programCount, 1);

        Steinberg::Vst::String128 name {};
        ASSERT_EQ (units->getProgramName (list.id, 0, name), Steinberg::kResultOk);
        // String128 holds UTF-16, so the name is read through a UTF-16 character pointer before it
        // is compared.
        EXPECT_EQ (juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (name))),
                   "Default");

        // The root unit's programs are that list.
        Steinberg::Vst::UnitInfo root {};
        // Unit index 0 is taken to be the root unit, whose programListId must point at the list
        // found above.
        ASSERT_EQ (units->getUnitInfo (0, root), Steinberg::kResultOk);
        EXPECT_EQ (root.programListId, list.id);
    }

    // Undone in reverse order; the unique_ptrs then release both objects when the test ends.
    componentPoint->disconnect (controllerPoint);
    controllerPoint->disconnect (componentPoint);
    controller->terminate();
    component->terminate();
}

TEST_F (HostedPluginTest, AcceptsMatchingMonoAndStereoAndRefusesMismatchedLayouts)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    using Set = juce::AudioChannelSet;

    // The two matching layouts are accepted; any layout whose input and output channel counts
    // differ is refused.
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

        // Channel counts are checked only after an accepted layout, since a refused one leaves the
        // previous layout in place.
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
    // 35 named parameters plus the bypass; names such as "Color On" occur twice, so the check goes
    // by index and not by name.
    ASSERT_EQ (parameters.size(), parameterNames.size() + 1);

    for (int i = 0; i < parameterNames.size(); ++i)
        EXPECT_EQ (parameters[i]->getName (100), parameterNames[i]) << i;

    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    // The bypass must be the last parameter, after the named ones.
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

    // Blocks until the slot's build has ended; the state is then read with a 512-byte buffer for
    // the load message.
    ASSERT_EQ (slots->waitForIdleSlots (loadTimeoutMs), 1);
    char message[512] = {};
    ASSERT_EQ (slots->getSlotState ("NAM_A", message, sizeof (message)), ZelkSlotStatusQuery::loaded) << message;

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    // 200 blocks of 256 frames are 51,200 samples, about 1.07 s at 48 kHz, for the slot's gain to
    // settle before any signal is compared.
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
            // The expected output is the mean of the two input channels times the gain, the same
            // on both outputs: the chain sums the input to mono before the amp.
            const double expected = gain * 0.5 * (in.getSample (0, i) + in.getSample (1, i));
            // The tolerance is relative (5e-5) with a 1e-6 floor, so samples near zero do not fail
            // on rounding.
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
        // Picks 0.77 when the default is below 0.5 and 0.23 otherwise, so every parameter moves at
        // least 0.27 from its default.
        const float target = parameter->getDefaultValue() < 0.5f ? 0.77f : 0.23f;
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (target);
        parameter->endChangeGesture();
    }

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    buffer.clear();
    // One block of silence delivers the changed values to the processor before its state is read.
    first->processBlock (buffer, midi);

    auto tree = zelk::hosting::getStateTree (*first);
    ASSERT_NE (tree, nullptr);
    // Both slot paths go into the tree that already holds the changed parameters, so the state
    // that is set carries both together.
    setSlotPath (*tree, "NAM_A", writeLinear ("a.nam", 0.5f));
    setSlotPath (*tree, "COLOR_B", writeLinear ("color b.nam", 0.25f));
    zelk::hosting::setStateTree (*first, *tree);
    ASSERT_EQ (zelk::hosting::getSlotStatusQuery (*first)->waitForIdleSlots (loadTimeoutMs), 1);

    // The raw bytes the host would store in a session; they are parsed once here and compared with
    // the second instance's tree below.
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
    // Restored into an instance that was never prepared, as when a host opens a session; the slot
    // builds must still finish.
    zelk::hosting::setComponentState (*second, saved);
    ASSERT_EQ (zelk::hosting::getSlotStatusQuery (*second)->waitForIdleSlots (loadTimeoutMs), 1);

    const auto restoredTree = zelk::hosting::getStateTree (*second);
    ASSERT_NE (restoredTree, nullptr);
    // With false, the order of attributes counts as well, so the restored tree must match the
    // saved one exactly.
    EXPECT_TRUE (restoredTree->isEquivalentTo (savedTree.get(), false))
        << restoredTree->toString().toStdString() << "\n" << savedTree->toString().toStdString();

    for (const auto* slot : { "NAM_A", "COLOR_B" })
    {
        ASSERT_NE (restoredTree->getChildByName (slot), nullptr);
        EXPECT_EQ (restoredTree->getChildByName (slot)->getStringAttribute ("path"),
                   savedTree->getChildByName (slot)->getStringAttribute ("path"));
        // A null buffer of size 0 asks for the state alone, without the message.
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

TEST_F (HostedPluginTest, LargerBlocksAfterAModelLoadPlayAsIfPreparedForThemFromTheStart)
{
    // A host prepares for 256 frames, amp A loads a WaveNet, and then the host
    // prepares for 2048 and for 8192 (as before an offline bounce) and renders at
    // once. Every block must come out of the model, as from an instance that
    // was prepared for the larger size before the model was loaded.
    const auto model = writeStandardWaveNet ("standard.nam");

    // Returns the null instance as it is when loading fails, so the caller's ASSERT_NE reports it.
    const auto loadWithModel = [&] (int firstBlockSize) {
        auto plugin = load();
        if (plugin == nullptr)
            return plugin;
        plugin->prepareToPlay (rate, firstBlockSize);
        auto tree = zelk::hosting::getStateTree (*plugin);
        EXPECT_NE (tree, nullptr);
        setSlotPath (*tree, "NAM_A", model);
        zelk::hosting::setStateTree (*plugin, *tree);
        auto* slots = zelk::hosting::getSlotStatusQuery (*plugin);
        EXPECT_EQ (slots->waitForIdleSlots (loadTimeoutMs), 1);
        EXPECT_EQ (slots->getSlotState ("NAM_A", nullptr, 0), ZelkSlotStatusQuery::loaded);
        return plugin;
    };

    // Silence first (the slot's gain settles; a warmed-up model stays as it
    // is), then a decaying chord with noise.
    const auto render = [] (juce::AudioPluginInstance& plugin, int size, std::vector<bool>* blockWasItsInput) {
        // 6 × 8192 = 49,152 samples: the first 24,576 (about 0.51 s) silent, the rest a 110 Hz and
        // 165 Hz chord decaying as exp(−t), plus noise of ±0.005.
        juce::AudioBuffer<float> all (2, 6 * 8192);
        juce::MidiBuffer midi;
        juce::Random random (9);
        const int silent = 3 * 8192;
        for (int i = silent; i < all.getNumSamples(); ++i)
        {
            const double t = (i - silent) / rate;
            const float x = static_cast<float> (0.2 * std::exp (-t) * (std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t)
                                                                        + 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 165.0 * t)))
                            + 0.01f * (random.nextFloat() - 0.5f);
            all.setSample (0, i, x);
            all.setSample (1, i, x);
        }

        // 49,152 divides evenly by both 2048 and 8192, giving 24 and 6 blocks, so no block is
        // short here.
        for (int offset = 0; offset < all.getNumSamples(); offset += size)
        {
            const int n = std::min (size, all.getNumSamples() - offset);
            juce::AudioBuffer<float> block (2, n);
            for (int c = 0; c < 2; ++c)
                block.copyFrom (c, 0, all, c, offset, n);
            plugin.processBlock (block, midi);

            // Only blocks after the silence are checked; a block that comes out equal to its input
            // has passed dry instead of through the model.
            if (blockWasItsInput != nullptr && offset >= silent)
            {
                bool same = true;
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < n; ++i)
                        same = same && block.getSample (c, i) == all.getSample (c, offset + i);
                blockWasItsInput->push_back (same);
            }

            // The processed block overwrites the input in all, so the buffer returned holds the
            // output.
            for (int c = 0; c < 2; ++c)
                all.copyFrom (c, offset, block, c, 0, n);
        }
        return all;
    };

    auto session = loadWithModel (blockSize);
    ASSERT_NE (session, nullptr);

    for (const int size : { 2048, 8192 })
    {
        SCOPED_TRACE (size);
        // Prepared again at the larger size with the model already loaded, the case being tested.
        session->prepareToPlay (rate, size);
        std::vector<bool> blockWasItsInput;
        const auto played = render (*session, size, &blockWasItsInput);
        ASSERT_FALSE (blockWasItsInput.empty());
        for (size_t b = 0; b < blockWasItsInput.size(); ++b)
            EXPECT_FALSE (blockWasItsInput[b]) << "block " << b << " passed dry";

        // The reference instance is prepared at the larger size before its model loads, then
        // renders the same input.
        auto fresh = loadWithModel (size);
        ASSERT_NE (fresh, nullptr);
        const auto expected = render (*fresh, size, nullptr);
        fresh->releaseResources();

        // Compared only after the silent part, with a 1e-4 relative tolerance and a 1e-6 floor.
        double energy = 0.0;
        for (int c = 0; c < 2; ++c)
            for (int i = 3 * 8192; i < played.getNumSamples(); ++i)
            {
                const double e = expected.getSample (c, i);
                ASSERT_NEAR (played.getSample (c, i), e, 1e-4 * std::abs (e) + 1e-6) << "channel " << c << ", sample " << i;
                energy += e * e;
            }
        // Guards against a pass in which both renders are silent.
        EXPECT_GT (energy, 1e-3);
    }

    session->releaseResources();
}
