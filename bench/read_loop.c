/* The floor for palfind on a stream: a plain read of a file, or of standard
   input when the name is "-" or missing, in 1 MiB read() calls. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static char buffer[1 << 20];
    long long total = 0;
    ssize_t got;
    int fd = argc < 2 || strcmp(argv[1], "-") == 0 ? 0 : open(argv[1], O_RDONLY);
    if (fd < 0)
        return 2;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        total += got;
    close(fd);
    printf("%lld\n", total);
    return got < 0;
}
