#pragma once
// One running instance per user: the first process listens on a socket named
// after the app and the user; a later one hands over its arguments and working
// directory and ends. Linux uses the abstract namespace, which vanishes with a
// crashed process and needs no session bus.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

// This process's arguments and working directory.
Launch current_launch();

// The wire form a launch is handed over in: a fixed tag, then length-prefixed
// fields (cwd, then each argument). Never longer than kMaxLaunchMessage.
inline constexpr std::size_t kMaxLaunchMessage = 64 * 1024;
std::string encode_launch(const Launch& launch);
// Nothing for anything that is not a whole, well-formed message.
std::optional<Launch> decode_launch(std::string_view bytes);

class InstanceListener {
  public:
    virtual ~InstanceListener() = default;
};

struct InstanceClaim {
    enum class Outcome { primary, handed_over, failed } outcome;
    // primary: listening until destroyed; `on_launch` runs on its thread.
    std::unique_ptr<InstanceListener> listener;
    std::string error;  // failed: why
};

// The socket name for `app_id` and the calling user.
std::string instance_socket_name(const std::string& app_id);

// Becomes the instance named `socket_name`, or hands `self` to the one that
// already is. Accepts launches only from peers of the same uid, reads at most
// kMaxLaunchMessage bytes with a time limit, and drops garbage.
InstanceClaim claim_instance(const std::string& socket_name, const Launch& self,
                             std::function<void(Launch)> on_launch);

}  // namespace shell
