#pragma once
// The application context built from app/ and the panel's build output by the
// build-time generator (tools/app_context_gen); this header is its interface.

#include <cstddef>

#include "platform/shell/context.h"

namespace app_context {

// The panel's three files as the build embedded them (Brotli streams).
shell::AssetTable embedded_assets();
// Their compressed size, as the build reports it.
std::size_t embedded_brotli_bytes();

// The whole context, by value, around the given asset table. Allocates; what
// it throws (memory) ends the start-up.
shell::AppContext build_app_context(shell::AssetTable assets);

}  // namespace app_context
