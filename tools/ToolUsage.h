#pragma once

// How every tool answers its command line when it cannot run: --help prints
// the usage on standard output and succeeds; an unknown option or a wrong
// argument prints the error and the usage on standard error and fails. Either
// way the tool writes nothing else.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::tools
{

class ToolUsage
{
public:
    /** name: the program, which starts its error lines; text: the usage lines,
        each ending in a line feed; errorStatus: the exit status of wrong usage. */
    ToolUsage (std::string name, std::string text, int errorStatus = 1)
        : program (std::move (name)), usage (std::move (text)), status (errorStatus)
    {
    }

    static bool isHelp (std::string_view arg) { return arg == "--help" || arg == "-h"; }

    /** An option, as opposed to a path: starts with '-' and is more than "-". */
    static bool isOption (std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

    /** The answer to --help: the usage on standard output; returns exit status 0. */
    int help() const
    {
        std::cout << usage << std::flush;
        return 0;
    }

    /** The error line and the usage on standard error; returns the error status. */
    int error (std::string_view message) const
    {
        std::cerr << program << ": " << message << "\n" << usage << std::flush;
        return status;
    }

    int unknownOption (std::string_view arg) const { return error ("unknown option " + std::string (arg)); }

    /** For a tool that takes no options and `arguments` plain arguments: the
        answer to the first argument that is --help or another option, or to
        a wrong number of arguments, as its exit status; none when the tool
        may run. */
    std::optional<int> answerCommandLine (int argc, const char* const* argv, int arguments) const
    {
        for (int i = 1; i < argc; ++i)
        {
            if (isHelp (argv[i]))
                return help();
            if (isOption (argv[i]))
                return unknownOption (argv[i]);
        }
        if (argc != arguments + 1)
            return wrongArguments();
        return std::nullopt;
    }

    /** Arguments of the wrong number: the usage alone on standard error. */
    int wrongArguments() const
    {
        std::cerr << usage << std::flush;
        return status;
    }

private:
    std::string program, usage;
    int status;
};

} // namespace zelk::tools
