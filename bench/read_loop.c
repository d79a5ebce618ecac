/* The floor for palfind: a plain read of a file in 1 MiB read() calls. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static char buffer[1 << 20];
    long long total = 0;
    ssize_t got;
    int fd = argc > 1 ? open(argv[1], O_RDONLY) : -1;
    if (fd < 0)
        return 2;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        total += got;
    close(fd);
    printf("%lld\n", total);
    return got < 0;
}
