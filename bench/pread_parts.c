/* The limit for palfind on a file in the page cache: THREADS threads that
   pread the file in 2 MiB parts, each taking the next part not yet read. */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#define PART (2 << 20)

static int fd;
static long long size;
static atomic_llong next_part;
static atomic_llong total;

static void *reader(void *unused)
{
    (void)unused;
    /* On a page: malloc's buffer of 2 MiB starts 16 bytes into one, and the
       copy into it ran 15 % slower than into one at any other offset. */
    char *buffer = NULL;
    long long sum = 0;
    if (posix_memalign((void **)&buffer, 4096, PART) != 0)
        return NULL;
    for (long long p = atomic_fetch_add(&next_part, 1); p * PART < size; p = atomic_fetch_add(&next_part, 1)) {
        ssize_t got = pread(fd, buffer, PART, (off_t)(p * PART));
        if (got > 0)
            sum += got + buffer[0];  /* a byte of each part used, so the copy is not skipped */
    }
    atomic_fetch_add(&total, sum);
    free(buffer);
    return NULL;
}

int main(int argc, char **argv)
{
    struct stat st;
    int threads = argc > 2 ? atoi(argv[2]) : 1;
    pthread_t workers[64];
    if (argc < 2 || threads < 1 || threads > 64 || (fd = open(argv[1], O_RDONLY)) < 0 || fstat(fd, &st) != 0)
        return 2;
    size = st.st_size;
    for (int t = 1; t < threads; ++t)
        pthread_create(&workers[t], NULL, reader, NULL);
    reader(NULL);
    for (int t = 1; t < threads; ++t)
        pthread_join(workers[t], NULL);
    printf("%lld\n", (long long)atomic_load(&total));
    return 0;
}
