#pragma once
// Pieces of the engine stand-in shared between its files.

#include <cstdint>
#include <string_view>

namespace engine_standin {

// One line on standard output (the engine log), written whole.
void log(std::string_view level, std::string_view msg);

// Serves one client of the mixed port (SOCKS5 or HTTP proxy) and closes it.
void serve_client(int fd);

}  // namespace engine_standin
