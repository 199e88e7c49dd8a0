#pragma once

// Points HOME at a folder for as long as it lives, so that the user folders
// the system derives from it (the presets folder among them) lie inside a
// test's own folder; puts back what HOME was.

#include <cstdlib>
#include <optional>
#include <string>

namespace zelk_test
{

class ScopedHome
{
public:
    explicit ScopedHome (const std::string& folder)
    {
        if (const char* previous = std::getenv ("HOME"))
            saved = previous;
        setenv ("HOME", folder.c_str(), 1);
    }

    ~ScopedHome()
    {
        if (saved)
            setenv ("HOME", saved->c_str(), 1);
        else
            unsetenv ("HOME");
    }

    ScopedHome (const ScopedHome&) = delete;
    ScopedHome& operator= (const ScopedHome&) = delete;

private:
    std::optional<std::string> saved;
};

} // namespace zelk_test
