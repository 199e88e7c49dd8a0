// zelk-architectures: lists the architecture names the engine registers,
// one per line in sorted order.
//
//     zelk-architectures

#include "engine/ModelConfig.h"
#include "tools/ToolUsage.h"

#include <algorithm>
#include <iostream>

int main (int argc, char** argv)
{
    const zelk::tools::ToolUsage usage ("zelk-architectures",
                                        "usage: zelk-architectures\n"
                                        "  lists the model architectures the engine registers, one per line\n");
    if (const auto status = usage.answerCommandLine (argc, argv, 0))
        return *status;

    auto names = nam::config_parser_registry().names();
    std::sort (names.begin(), names.end());
    for (const auto& name : names)
        std::cout << name << "\n";
    return 0;
}
