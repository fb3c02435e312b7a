// A child program for the process tests: writes its arguments and its open descriptors to the
// file named by its first argument. Format: "argc N", then "arg <text>" per argument (argv[0]
// included), then "fds a b c ..." in increasing order.
//
// With "-" as first argument the report goes to standard output instead, followed by a copy of
// standard input up to its end (so a test can see which pipe landed where, or keep it waiting).
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // Listed before the report file is opened, so the listing sees only what we inherited.
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 3;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            const int fd = atoi(entry->d_name);
            if (fd != dirfd(dir)) {
                fds.push_back(fd);
            }
        }
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());

    const bool toStdout = argv[1][0] == '-' && argv[1][1] == 0;
    FILE* out = toStdout ? stdout : fopen(argv[1], "w");
    if (out == nullptr) {
        return 4;
    }
    fprintf(out, "argc %d\n", argc);
    for (int i = 0; i < argc; ++i) {
        fprintf(out, "arg %s\n", argv[i]);
    }
    fprintf(out, "fds");
    for (int fd : fds) {
        fprintf(out, " %d", fd);
    }
    fprintf(out, "\n");
    if (toStdout) {
        fflush(out);
        int c;
        while ((c = getchar()) != EOF) putchar(c);
        fflush(stdout);
        return 0;
    }
    fclose(out);
    return argc > 2 && argv[2][0] == 'x' ? 7 : 0;  // "x..." as first extra argument: exit code 7
}
