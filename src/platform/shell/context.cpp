/*
 * Implements the lookups on the application context: glob matching of window labels, the grant
 * check that pairs a command with a window and the shell's own origin, decoding each embedded
 * panel file from its Brotli stream, and picking a content type from a key's extension.
 * Grant::find matches labels with glob_match, and AssetTable::get runs a new decoder on each call
 * and keeps no result.
 */
#include "platform/shell/context.h"

#include <brotli/decode.h>

namespace shell {

// A "*" first matches nothing and records its place (star) and the text position (mark); on a
// later mismatch the star takes one more character and matching resumes after it. Example: pattern
// "a*c", text "abc": "*" sets star=1, mark=1; "c" fails on "b", so mark and t become 2 and "c"
// matches.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with backtracking to the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Once the text is used up, only trailing stars may remain, so "a*" matches "a".
    return p == pattern.size();
}

const GrantEntry* Grant::find(std::string_view module, std::string_view command,
                              std::string_view label, std::string_view origin) const {
    // Any other origin is refused before the entries are read; the first entry whose module,
    // command and pattern all match wins, so entry order decides among overlaps.
    if (origin != kAppOrigin) return nullptr;
    for (const auto& e : entries) {
        if (e.module == module && e.command == command && glob_match(e.window_pattern, label))
            return &e;
    }
    return nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    for (const auto& e : entries_) {
        if (e.key != key) continue;
        // Only the first entry with the key is decoded, with a fresh decoder that is destroyed
        // before returning.
        BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!s) return std::nullopt;
        std::string out;
        std::size_t avail_in = e.brotli.size();
        const std::uint8_t* next_in = e.brotli.data();
        BrotliDecoderResult r;
        // Output is drained in 16 KiB chunks until the decoder stops asking for more output space.
        do {
            std::uint8_t buf[16384];
            std::size_t avail_out = sizeof buf;
            std::uint8_t* next_out = buf;
            r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out,
                                              nullptr);
            out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
        } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        BrotliDecoderDestroyInstance(s);
        // Trailing bytes after a finished stream count as corrupt too.
        if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
    auto ends = [key](std::string_view ext) {
        return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    // The comparison is case-sensitive, so ".HTML" or a key with no extension gets the generic
    // binary type.
    return "application/octet-stream";
}

}  // namespace shell
