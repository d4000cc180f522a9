// The unpacker on arbitrary bytes: whatever the archive says, nothing is ever
// written outside the destination directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/archive.hpp"

namespace fs = std::filesystem;

namespace {

// One sandbox per process: <sandbox>/in.zip and <sandbox>/out/... only.
const fs::path &Sandbox() {
    // The lambda runs once, on the first call, and later inputs reuse the same directory. mkdtemp
    // replaces the XXXXXX in place, so tmpl holds the real name afterwards.
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "vantor-unzip-fuzz.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const fs::path &box = Sandbox();
    const fs::path archive = box / "in.zip";
    const fs::path out = box / "out";
    {
        // The inner scope closes the stream, so the bytes are flushed to the file before Unzip
        // opens it; trunc drops what the previous input left.
        std::ofstream f(archive, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    vantor::UnzipResult r = vantor::Unzip(archive.string(), out.string());
    // The trailing slash makes this a test for a directory, not for a text prefix: "<box>/out-b/x"
    // starts with "<box>/out" but not with "<box>/out/".
    const std::string prefix = out.string() + "/";
    for (const std::string &name : r.filenames) {
        if (!name.starts_with(prefix)) {
            std::fprintf(stderr, "listed outside the destination: %s\n", name.c_str());
            std::abort();
        }
    }
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(box, ec)) {
        if (e.path() != archive && e.path() != out) {
            std::fprintf(stderr, "written outside the destination: %s\n", e.path().c_str());
            std::abort();
        }
    }
    // The next input must find no files from this one; in.zip stays and is overwritten.
    fs::remove_all(out, ec);
    return 0;
}
