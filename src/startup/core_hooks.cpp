// Where the core plugs into the app. Until the core's dispatcher, tray and
// clean-up exist, every command answers that it does not exist.
#include "startup/startup.h"

namespace startup {

CoreHooks core_hooks() {
    CoreHooks hooks;
    hooks.command = [](std::string name, std::string, shell::ReplyFn reply) {
        reply({false, "Command " + name + " not found"});
    };
    return hooks;
}

}  // namespace startup
