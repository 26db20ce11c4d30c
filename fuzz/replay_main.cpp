// Replays saved fuzz inputs through a target without libFuzzer: each argument is a file or a
// directory of files. Fails when an argument cannot be read or nothing was replayed, so an empty
// or missing corpus never passes for a clean one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Adds path, or the regular files directly inside it, to files; false when it cannot be read.
bool collect(const std::string &path, std::vector<std::string> *files) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr)
        return false;
    std::vector<std::string> found;
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        std::string full = path + "/" + name;
        if (name[0] != '.' && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.push_back(full);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
    return true;
}

// Returns the bytes of a file in *out; false when it cannot be read.
bool readAll(const std::string &path, std::vector<uint8_t> *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out->clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], &files)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    // Every input is read before the target starts, so an unreadable one fails before any run.
    std::vector<std::vector<uint8_t>> inputs(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (!readAll(files[i], &inputs[i])) {
            std::fprintf(stderr, "cannot read %s\n", files[i].c_str());
            return 1;
        }
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (size_t i = 0; i < files.size(); ++i) {
        std::fprintf(stderr, "%s\n", files[i].c_str()); // names the input if it aborts
        static const uint8_t none = 0; // libFuzzer, too, never passes a null pointer
        const std::vector<uint8_t> &data = inputs[i];
        LLVMFuzzerTestOneInput(data.empty() ? &none : data.data(), data.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", files.size());
    return 0;
}
