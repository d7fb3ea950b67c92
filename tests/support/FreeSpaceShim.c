// Preloaded into the application binary by the desktop tests, so that what it
// sees of free disk space is the test's choice (ZX_TEST_FREE_BYTES) and not
// the machine's: a nearly full build disk would otherwise bring up the
// low-disk alert in the middle of a test. The rest of each answer is the real
// file system's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/statvfs.h>

static void setFree(unsigned long blockSize, fsblkcnt_t* blocks, fsblkcnt_t* freeBlocks, fsblkcnt_t* available)
{
    const char* text = getenv("ZX_TEST_FREE_BYTES");
    if (!text || !*text || blockSize == 0)
        return;
    const unsigned long long bytes = strtoull(text, NULL, 10);
    const fsblkcnt_t count = (fsblkcnt_t)(bytes / blockSize);
    if (*blocks < count)
        *blocks = count;
    *freeBlocks = count;
    *available = count;
}

int statvfs(const char* path, struct statvfs* buf)
{
    static int (*real)(const char*, struct statvfs*);
    if (!real)
        *(void**)&real = dlsym(RTLD_NEXT, "statvfs");
    const int result = real(path, buf);
    if (result == 0)
        setFree(buf->f_frsize ? buf->f_frsize : buf->f_bsize, &buf->f_blocks, &buf->f_bfree, &buf->f_bavail);
    return result;
}

int statvfs64(const char* path, struct statvfs64* buf)
{
    static int (*real)(const char*, struct statvfs64*);
    if (!real)
        *(void**)&real = dlsym(RTLD_NEXT, "statvfs64");
    const int result = real(path, buf);
    if (result == 0)
        setFree(buf->f_frsize ? buf->f_frsize : buf->f_bsize, &buf->f_blocks, &buf->f_bfree, &buf->f_bavail);
    return result;
}
