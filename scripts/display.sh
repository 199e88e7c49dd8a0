# Sourced by the scripts: gives JUCE a display (Xvfb) with a window manager
# (openbox), which JUCE 7 needs for top-level windows such as dialogs and menus.
if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=:97
    if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
        Xvfb "$DISPLAY" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
        for _ in $(seq 1 50); do
            xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break
            sleep 0.1
        done
        openbox >/dev/null 2>&1 &
    fi
fi
