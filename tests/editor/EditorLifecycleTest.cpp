#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/editor/EditorTestAccess.h"

// JUCE's X11 window system, to read a window's size from the X server itself.
// Last of the includes: the X headers define macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#undef SIZEOF
#undef KeyPress
#include <juce_gui_basics/native/x11/juce_linux_XWindowSystem.h>

namespace juce
{
// The platform's message dispatch, as the message loop uses it.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{

// Delivers the messages (timer ticks, paints, window events) that arrive
// within the given time.
void pumpMessages (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}

// A top-level window's size as the X server has it, not JUCE's copy of it.
juce::Rectangle<int> serverBounds (juce::ComponentPeer& peer)
{
    const auto window = (::Window) (juce::pointer_sized_uint) peer.getNativeHandle();
    return juce::XWindowSystem::getInstance()->getWindowBounds (window, 0);
}

// Under a window manager a resize is a request it grants later. Until it
// does, notices about the window's earlier size can still arrive and put the
// editor back at that size, so this delivers messages until the window itself
// has the width and the editor agrees (or gives up after ten seconds).
bool settleAtWidth (juce::Component& editor, int width)
{
    const auto end = juce::Time::getMillisecondCounter() + 10000u;
    while (juce::Time::getMillisecondCounter() < end)
    {
        auto* peer = editor.getPeer();
        if (peer != nullptr && serverBounds (*peer).getWidth() == width && editor.getWidth() == width)
            return true;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return false;
}

bool haveDisplay()
{
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != 0;
}

TEST (EditorLifecycle, OpensAndClosesAsATopLevelWindowRepeatedly)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display: run under scripts/display.sh";

    LumbraRigAudioProcessor processor;
    const int desktopWindows = juce::Desktop::getInstance().getNumComponents();

    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        HostEditor<> editor (processor.createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        ASSERT_EQ (processor.getActiveEditor(), editor.get());

        editor->addToDesktop (0); // a bare window, as hosts embed the editor
        editor->setVisible (true);
        ASSERT_NE (editor->getPeer(), nullptr);
        pumpMessages (40); // several 16 ms timer ticks and a paint

        // Every other round the window is resized between opening and closing;
        // the next editor opens at the width this one ended with.
        const int width = (round % 2 == 0) ? 608 + 76 * round : editor->getWidth();
        editor->setBoundsConstrained ({ editor->getX(), editor->getY(), width, width * 620 / 760 });
        EXPECT_TRUE (settleAtWidth (*editor, width));
        EXPECT_EQ (editor->getWidth(), width);

        editor.reset();
        EXPECT_EQ (processor.getActiveEditor(), nullptr);
        EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), desktopWindows);
        EXPECT_EQ ((int) processor.copyState().getProperty ("uiW"), width);

        HostEditor<> next (processor.createEditorIfNeeded());
        EXPECT_EQ (next->getWidth(), width);
    }
    pumpMessages (20);
}

TEST (EditorLifecycle, ProcessorOutlivesManyEditorsWithoutWindows)
{
    // Without a display: made and destroyed back to back, as hosts do when the
    // window is toggled quickly. Each editor detaches from the processor.
    LumbraRigAudioProcessor processor;
    for (int round = 0; round < 50; ++round)
    {
        HostEditor<> editor (processor.createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor.reset();
        ASSERT_EQ (processor.getActiveEditor(), nullptr);
    }
}

} // namespace
