/*
 * Prints the version for a lone --version; otherwise hands the arguments after the program name to
 * runServerCommand.
 */
#include "app/Commands.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("orvane-server %s\n", ORVANE_VERSION);
        return 0;
    }
    return orvane::server::runServerCommand(std::vector<std::string>(argv + 1, argv + argc));
}
