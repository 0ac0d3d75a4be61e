/* The least a walk of a tree costs on this machine: N threads that only open folders (openat from
 * their parent), list them (getdents64) and look at each entry (fstatat, links not followed), sum the
 * allocated bytes of everything that is not a folder and enter no folder on another device than the
 * root. No names are decoded, nothing is kept. Prints the sum, the count and the elapsed time.
 *   walk_floor [-j threads] <root>...
 * Without -j it runs one thread per processor the process may use. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { bufferSize = 64 * 1024, maxLocalDepth = 64 };

struct folder {
    int fd;
    dev_t device;
};

/* Folders waiting for a thread; a thread that finds the queue full enough walks on by itself. */
static struct folder* queue;
static size_t queued, queueCap, queueWanted;
static long busy; /* folders queued or being listed */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static atomic_llong totalBytes, totalFiles, totalErrors;

static void push(struct folder f)
{
    pthread_mutex_lock(&lock);
    if (queued == queueCap) {
        queueCap = queueCap ? 2 * queueCap : 64;
        queue = realloc(queue, queueCap * sizeof *queue);
        if (!queue)
            abort();
    }
    queue[queued++] = f;
    ++busy;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

static int wantsWork(void)
{
    return __atomic_load_n(&queued, __ATOMIC_RELAXED) < queueWanted;
}

static void walk(int fd, dev_t device, char* buffer, int depth, long long* bytes, long long* files)
{
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, bufferSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            atomic_fetch_add(&totalErrors, 1);
            break;
        }
        if (n == 0)
            break;
        for (long at = 0; at < n;) {
            const struct dirent64* entry = (const struct dirent64*)(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                atomic_fetch_add(&totalErrors, 1);
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                *bytes += (long long)st.st_blocks * 512;
                ++*files;
                continue;
            }
            if (st.st_dev != device)
                continue;
            const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                atomic_fetch_add(&totalErrors, 1);
                continue;
            }
            if (depth < maxLocalDepth && !wantsWork()) {
                /* The listing of this folder is in `buffer`: the child gets a buffer of its own. */
                char* own = malloc(bufferSize);
                if (!own)
                    abort();
                walk(child, device, own, depth + 1, bytes, files);
                free(own);
            } else {
                push((struct folder){child, device});
            }
        }
    }
    close(fd);
}

static void* worker(void* unused)
{
    (void)unused;
    char* buffer = malloc(bufferSize);
    long long bytes = 0, files = 0;
    if (!buffer)
        abort();
    for (;;) {
        pthread_mutex_lock(&lock);
        while (queued == 0 && busy > 0)
            pthread_cond_wait(&changed, &lock);
        if (queued == 0) {
            pthread_mutex_unlock(&lock);
            break;
        }
        const struct folder f = queue[--queued];
        pthread_mutex_unlock(&lock);
        walk(f.fd, f.device, buffer, 0, &bytes, &files);
        pthread_mutex_lock(&lock);
        if (--busy == 0)
            pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
    }
    free(buffer);
    atomic_fetch_add(&totalBytes, bytes);
    atomic_fetch_add(&totalFiles, files);
    return NULL;
}

int main(int argc, char** argv)
{
    int threads = 0, first = 1;
    if (argc > 2 && strcmp(argv[1], "-j") == 0) {
        threads = atoi(argv[2]);
        first = 3;
    }
    if (threads <= 0) {
        cpu_set_t set;
        threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: walk_floor [-j threads] <root>...\n");
        return 2;
    }
    queueWanted = (size_t)threads;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = first; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            fprintf(stderr, "%s: %s\n", argv[i], strerror(errno));
            return 1;
        }
        push((struct folder){fd, st.st_dev});
    }
    pthread_t* ids = calloc((size_t)threads, sizeof *ids);
    for (int t = 0; t < threads; ++t)
        pthread_create(&ids[t], NULL, worker, NULL);
    for (int t = 0; t < threads; ++t)
        pthread_join(ids[t], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("%lld bytes in %lld entries, %lld errors, %d threads, %.3f s\n", (long long)totalBytes,
           (long long)totalFiles, (long long)totalErrors, threads, seconds);
    free(ids);
    free(queue);
    return totalErrors ? 1 : 0;
}
