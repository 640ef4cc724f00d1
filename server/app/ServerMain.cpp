#include "app/Commands.h"

int main(int argc, char** argv)
{
    return orvane::server::runServerCommand(std::vector<std::string>(argv + 1, argv + argc));
}
