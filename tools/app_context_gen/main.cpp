// tovrin-app-context-gen --app-dir DIR --version X.Y.Z --out FILE
// Writes the application context's C++ table; any bad constant fails the build.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "gen.h"

// Parses the flags, then loads and checks the manifest, reads the panel build from its
// frontend_dist, decodes the first icon at 32 x 32, emits the C++ source and writes it to the
// output file. Missing --app-dir or --out exits with 2, and any thrown exception prints its reason
// and exits with 1.
int main(int argc, char** argv) {
    std::string app_dir, version, out;
    // Flags are read as flag-value pairs, so a last flag with no value is dropped and unknown
    // flags are skipped.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--app-dir")
            app_dir = argv[i + 1];
        else if (flag == "--version")
            version = argv[i + 1];
        else if (flag == "--out")
            out = argv[i + 1];
    }
    if (app_dir.empty() || out.empty()) {
        std::fprintf(stderr, "usage: %s --app-dir DIR --version X.Y.Z --out FILE\n", argv[0]);
        return 2;
    }
    try {
        auto spec = appgen::load_manifest(app_dir, version);
        auto assets = appgen::read_panel(std::filesystem::path(app_dir) / spec.frontend_dist);
        auto icon =
            appgen::decode_png_rgba(std::filesystem::path(app_dir) / spec.icons.front(), 32);
        std::size_t compressed = 0;
        std::string source = appgen::emit(spec, assets, icon, compressed);
        std::size_t raw = 0;
        // The raw size is the sum of the uncompressed asset bytes, printed next to the compressed
        // total that emit fills in.
        for (const auto& a : assets) raw += a.bytes.size();
        std::ofstream(out, std::ios::binary) << source;
        std::printf("panel: %zu bytes in 3 files, %zu bytes Brotli (q11)\n", raw, compressed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "application context: %s\n", e.what());
        return 1;
    }
    return 0;
}
