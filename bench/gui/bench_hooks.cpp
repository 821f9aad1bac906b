// The start-up as tovrin runs it, with one difference: the first command the
// page sends (the panel asks for its state once it has painted) is reported
// on standard output, for the start-up benchmark.
#include <cstdio>

#include "startup/startup.h"

namespace startup {

CoreHooks core_hooks() {
    CoreHooks hooks;
    hooks.command = [](std::string name, std::string, shell::ReplyFn reply) {
        static bool reported = false;
        if (!reported) {
            reported = true;
            std::printf("painted\n");
            std::fflush(stdout);
        }
        reply({false, "Command " + name + " not found"});
    };
    return hooks;
}

}  // namespace startup
