// zelk-architectures: lists the architecture names the engine registers,
// one per line in sorted order.

#include "engine/ModelConfig.h"

#include <algorithm>
#include <iostream>

int main()
{
    auto names = nam::config_parser_registry().names();
    std::sort (names.begin(), names.end());
    for (const auto& name : names)
        std::cout << name << "\n";
    return 0;
}
