/* The floor the scanner is measured against: the least a program must do to
 * look at every regular file of a tree as the scanner does. It walks the
 * folders given and, per regular file, opens it, takes its status, reads at
 * most its first 64 KiB (what the scanner reads of a file it has no reason to
 * read further) and closes it. One thread, no allocation per file.
 *
 *   qiv_scan_floor <folder>...
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[64 * 1024];
static unsigned long files;
static unsigned long long bytes;

static void walk(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (dir == NULL) {
        close(dir_fd);
        return;
    }
    const struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (e->d_type == DT_DIR) {
            const int sub =
                openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub);
            continue;
        }
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        const int fd = openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n >= 0) {
                ++files;
                bytes += (unsigned long long)n;
            }
        }
        close(fd);
    }
    closedir(dir);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: qiv_scan_floor <folder>...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            perror(argv[i]);
            return 1;
        }
        walk(fd);
    }
    printf("%lu files %llu bytes\n", files, bytes);
    return 0;
}
