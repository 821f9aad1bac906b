#pragma once
// Shared inside the sysproxy module only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysproxy/sysproxy.h"

namespace sysproxy::detail {

// Pretty JSON of the two backup files, and their readers (none on any refusal).
std::string encode_summary(const SavedSystemProxy& saved);
std::optional<SavedSystemProxy> decode_summary(std::string_view text);
std::string encode_services(const std::vector<MacServiceProxyBackup>& services);
std::optional<std::vector<MacServiceProxyBackup>> decode_services(std::string_view text);

// The whole file as text; none when absent, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace sysproxy::detail
