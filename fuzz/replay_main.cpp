// Replays saved fuzz inputs through a target's LLVMFuzzerTestOneInput without libFuzzer, so that
// every corpus runs as a regression test under the ordinary compiler (and its sanitizers).
// Usage: <program> <folder or file>...; every regular file of a folder is fed, in name order.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional in a target: resolved to null when the target does not define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The regular files named by `path`: itself, or the files directly inside it, sorted.
bool CollectInputs(const std::string& path, std::vector<std::string>& out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        out.push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> files;
    while (const dirent* e = readdir(dir)) {
        const std::string file = path + "/" + e->d_name;
        if (e->d_name[0] != '.' && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(file);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <corpus folder or input file>...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!CollectInputs(argv[i], inputs)) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
    }
    // An empty corpus would pass without testing anything.
    if (inputs.empty()) {
        fprintf(stderr, "no inputs in the given folders\n");
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    size_t bytes = 0;
    for (const std::string& file : inputs) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.eof() && in.fail()) {
            fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        // A heap block of exactly the input's size (as libFuzzer gives it), so that AddressSanitizer
        // sees a read past the end.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size()]);
        std::copy(data.begin(), data.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), data.size());
        bytes += data.size();
    }
    printf("replayed %zu inputs (%zu bytes)\n", inputs.size(), bytes);
    return 0;
}
