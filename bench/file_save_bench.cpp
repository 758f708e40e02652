// file_save_bench: what atomic replacement and streamed reception cost and save.
//   1. Saving many small files through file_save_to_disk (temporary file, metadata,
//      rename) against a baseline that truncates and writes each target in place.
//   2. Peak memory of receiving one large plain file message: file_receive (whole file
//      in memory, then saved) against file_receive_to_disk (streamed), each measured in
//      a child process of its own.
// Ratios are against the baseline measured in the same run.
#include "shared/config.h"
#include "shared/file.h"
#include "shared/file_receive.h"
#include "shared/file_save.h"
#include "shared/protocol.h"
#include "support/whole_file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

void remove_tree(const std::string &path) {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_in_place(const std::string &path, const std::string &content) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

void bench_small_files(const std::string &root) {
    constexpr int FILES = 4000;
    const std::string content(4096, 'x');
    File *file = file_create("");
    auto *bytes = static_cast<uint8_t *>(std::malloc(content.size()));
    std::memcpy(bytes, content.data(), content.size());
    file_content_set_memory(file, data_create(bytes, content.size()));
    file->size = content.size();
    mkdir((root + "/d").c_str(), 0755);

    double baseline = 0, atomic = 0;
    for (int round = 0; round < 2; round++) { // first round creates, second overwrites
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < FILES; i++)
            if (!write_in_place(root + "/d/base" + std::to_string(i), content))
                std::fprintf(stderr, "baseline write failed\n");
        baseline += seconds_since(start);

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < FILES; i++) {
            std::string path = "d/atomic" + std::to_string(i);
            std::free(file->path);
            file->path = strdup(path.c_str());
            if (!file_save_to_disk(root.c_str(), file))
                std::fprintf(stderr, "save failed\n");
        }
        atomic += seconds_since(start);
    }
    file_destroy(file);
    std::printf("small files: %d x 4 KiB, created then overwritten\n", FILES);
    std::printf("  in-place fopen/fwrite (baseline): %.3f s\n", baseline);
    std::printf("  file_save_to_disk (temp+rename):  %.3f s  ratio %.2f\n", atomic,
                atomic / baseline);
}

// Child: receives one plain file message on fd with the chosen receiver, then reports
// its peak resident size in KiB through its exit pipe.
long receive_in_child(int fd, const std::string &root, bool streamed, int report_fd) {
    Config config{};
    bool ok = false;
    if (streamed) {
        bool saved = false;
        ok = file_receive_to_disk(&config, fd, root.c_str(), &saved) == RECEIVE_OK && saved;
    } else {
        File *file = file_receive(&config, fd);
        ok = file && file_save_to_disk(root.c_str(), file);
        file_destroy(file);
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    long kib = ok ? usage.ru_maxrss : -1;
    (void)!write(report_fd, &kib, sizeof kib);
    return kib;
}

long measure_large_file(const std::string &root, bool streamed, uint64_t size) {
    int pair[2], report[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || pipe(report) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        close(report[0]);
        receive_in_child(pair[1], root, streamed, report[1]);
        _exit(0);
    }
    close(pair[1]);
    close(report[1]);
    // The message: path "big", then the size and the content, written in pieces.
    std::vector<uint8_t> piece(1 << 20, 0x5a);
    uint8_t header[8 + 3 + 8];
    data_store_u64(header, 3);
    std::memcpy(header + 8, "big", 3);
    data_store_u64(header + 11, size);
    bool ok = send_n_data(pair[0], header, sizeof header);
    for (uint64_t sent = 0; ok && sent < size; sent += piece.size())
        ok = send_n_data(pair[0], piece.data(), piece.size());
    ok = ok && io_flush(pair[0]);
    io_release(pair[0]);
    long kib = -1;
    if (read(report[0], &kib, sizeof kib) != sizeof kib)
        kib = -1;
    close(pair[0]);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    return ok ? kib : -1;
}

} // namespace

int main() {
    char templ[] = "/tmp/corvane-file-bench-XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    std::string root = templ;
    bench_small_files(root);

    constexpr uint64_t LARGE = 256ull << 20; // a multiple of the 1 MiB writing piece
    long whole = measure_large_file(root, false, LARGE);
    long streamed = measure_large_file(root, true, LARGE);
    std::printf("one %llu MiB plain file message, peak resident size of the receiver\n",
                static_cast<unsigned long long>(LARGE >> 20));
    std::printf("  file_receive + file_save_to_disk (baseline): %ld KiB\n", whole);
    std::printf("  file_receive_to_disk (streamed):             %ld KiB  ratio %.3f\n", streamed,
                whole > 0 ? static_cast<double>(streamed) / static_cast<double>(whole) : 0.0);
    remove_tree(root);
    return whole > 0 && streamed > 0 ? 0 : 1;
}
