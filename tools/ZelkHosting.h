#pragma once

// Loading the built ZELK.vst3 the way a VST3 host does, through JUCE's VST3
// hosting, and reaching its state and model slots from outside. Used by
// zelk-host and the hosted tests; both compile their own JUCE with
// JUCE_PLUGINHOST_VST3, and the plug-in's state reader with it (zelk_vst3_host).

#include "plugin/processor/SlotStatusQuery.h"
#include "plugin/processor/StateReader.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstring>
#include <memory>

namespace zelk::hosting
{

/** The description of the one plug-in class in a VST3 bundle, or an error text. */
inline std::unique_ptr<juce::PluginDescription> describePlugin (const juce::File& bundle, juce::String& error)
{
    if (! bundle.exists())
    {
        error = "plug-in not found: " + bundle.getFullPathName();
        return {};
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
    {
        error = "not a loadable VST3 plug-in: " + bundle.getFullPathName();
        return {};
    }

    return std::make_unique<juce::PluginDescription> (*found.getFirst());
}

/** Loads and instantiates the plug-in of a bundle; null with an error text when
    that fails. Message thread. */
inline std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate,
                                                              int blockSize, juce::String& error)
{
    const auto description = describePlugin (bundle, error);
    if (description == nullptr)
        return {};

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());

    auto instance = formats.createPluginInstance (*description, sampleRate, blockSize, error);
    if (instance == nullptr && error.isEmpty())
        error = "the plug-in could not be instantiated";

    return instance;
}

/** The audio component's own state bytes, as the plug-in wrote them (JUCE's
    VST3 hosting wraps them in XML with base64 text). Message thread. */
inline juce::MemoryBlock getComponentState (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation (hostState);

    juce::MemoryBlock component;
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        if (const auto* child = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (child->getAllSubText());

    return component;
}

/** Hands the audio component state bytes, the way a host restores a session. */
inline void setComponentState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& bytes)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (bytes.toBase64Encoding());

    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary (state, hostState);
    instance.setStateInformation (hostState.getData(), (int) hostState.getSize());
}

/** The state tree held in ZELK's state bytes (magic, length, XML text), read as
    the plug-in reads them; null when the bytes hold none. */
inline std::unique_ptr<juce::XmlElement> parseStateBytes (const juce::MemoryBlock& bytes)
{
    return StateReader::readChunk (bytes.getData(), bytes.getSize()).xml;
}

/** ZELK's state bytes for a state tree. */
inline juce::MemoryBlock makeStateBytes (const juce::XmlElement& tree)
{
    juce::MemoryBlock bytes;
    juce::AudioProcessor::copyXmlToBinary (tree, bytes);
    return bytes;
}

/** The plug-in's state tree, read through the host interface. */
inline std::unique_ptr<juce::XmlElement> getStateTree (juce::AudioPluginInstance& instance)
{
    return parseStateBytes (getComponentState (instance));
}

inline void setStateTree (juce::AudioPluginInstance& instance, const juce::XmlElement& tree)
{
    setComponentState (instance, makeStateBytes (tree));
}

/** The audio component's slot status interface; null when the plug-in has none
    (it is not ZELK). The object lives as long as the instance. */
inline ZelkSlotStatusQuery* getSlotStatusQuery (juce::AudioPluginInstance& instance)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            // Every VST3 interface starts with the FUnknown methods, and so does
            // ZelkSlotStatusQuery: its queryInterface is the component's.
            auto* component = reinterpret_cast<ZelkSlotStatusQuery*> (client.getIComponentPtr());
            void* object = nullptr;

            if (component != nullptr && component->queryInterface (ZelkSlotStatusQuery::interfaceId, &object) == 0)
                query = static_cast<ZelkSlotStatusQuery*> (object);
        }

        ZelkSlotStatusQuery* query = nullptr;
    };

    Visitor visitor;
    instance.getExtensions (visitor);
    return visitor.query;
}

/** Whether key names one of the four model slots. */
inline bool isSlotKey (const juce::String& key)
{
    return key == "NAM_A" || key == "NAM_B" || key == "COLOR_A" || key == "COLOR_B";
}

} // namespace zelk::hosting
