// A stand-in for oggenc in bench_batch_memory: it copies a bitstream the real
// encoder made beforehand for an input of this size and width
// (<its folder>/prepared/<bytes>-<bits>.ogg) to the output, so that a batch of
// ten thousand modules measures tarvex-cli, not the encoder. It takes the
// arguments tarvex-cli gives oggenc: ... -o<output> ... -B<bits> ... <input>.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string output, bits;
    for (int i = 1; i < argc - 1; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-o", 0) == 0) output = a.substr(2);
        if (a.rfind("-B", 0) == 0) bits = a.substr(2);
    }
    struct stat input{};
    if (argc < 2 || output.empty() || ::stat(argv[argc - 1], &input) != 0) return 2;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    std::string folder(self, static_cast<size_t>(n));
    folder = folder.substr(0, folder.rfind('/'));
    const std::string prepared = folder + "/prepared/" + std::to_string(input.st_size) + "-" + bits + ".ogg";
    FILE* in = std::fopen(prepared.c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "no prepared bitstream %s\n", prepared.c_str());
        return 1;
    }
    FILE* out = std::fopen(output.c_str(), "wb");
    if (!out) return 1;
    char buffer[1 << 16];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) std::fwrite(buffer, 1, got, out);
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
