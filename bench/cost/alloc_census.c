// Live heap bytes by the library that asked for them, for measure-cost.
// Loaded with LD_PRELOAD: every malloc, calloc, realloc and aligned
// allocation is charged to the first caller outside the C and C++ runtimes
// (backtrace + dladdr), and every free takes the bytes back. Once a second
// the live bytes per library go to $ALLOC_CENSUS_REPORT as lines of
// "bytes<TAB>library path", written to a side file and renamed into place so
// that a reader never sees half a report.
//
// The bookkeeping lives in memory of its own (mmap), so it adds nothing to
// the counts; an allocation made while the census itself is allocating
// (backtrace's first call loads the unwinder) is left out and so is its free.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

#define TABLE_BITS 22
#define TABLE_SIZE (1u << TABLE_BITS)
#define MAX_LIBRARIES 256
#define MAX_FRAMES 24
#define CALLER_CACHE 8192

struct Entry {
    uintptr_t pointer;  // 0: free slot
    uint32_t size;
    uint32_t library;
};

struct Library {
    const char* path;  // as dladdr gives it; stays valid while the library is loaded
    int64_t liveBytes;
};

static struct Entry* table;  // open addressing, linear probing
static struct Library libraries[MAX_LIBRARIES];
static int libraryCount;
static uintptr_t cachedCaller[CALLER_CACHE];
static int cachedLibrary[CALLER_CACHE];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static __thread int busy;  // this thread is inside the census
static int ready;

static uint32_t slotOf(uintptr_t pointer) { return (uint32_t)((pointer >> 4) * 0x9E3779B97F4A7C15ull >> (64 - TABLE_BITS)); }

// With the lock held.
static int libraryIndex(const char* path) {
    for (int i = 0; i < libraryCount; ++i)
        if (libraries[i].path == path || strcmp(libraries[i].path, path) == 0) return i;
    if (libraryCount == MAX_LIBRARIES) return MAX_LIBRARIES - 1;  // the last one takes the overflow
    libraries[libraryCount].path = path;
    return libraryCount++;
}

static int isRuntime(const char* path) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    return strncmp(name, "libc.so", 7) == 0 || strncmp(name, "libstdc++", 9) == 0 ||
           strncmp(name, "libgcc_s", 8) == 0 || strncmp(name, "liballoc_census", 15) == 0 ||
           strncmp(name, "ld-linux", 8) == 0;
}

// The library of the first caller outside the runtimes. Called without the
// lock: backtrace and dladdr take the loader's locks, and a thread inside
// dlopen may be allocating and waiting for ours.
static int callerLibrary(void) {
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    for (int i = 1; i < count; ++i) {
        uintptr_t address = (uintptr_t)frames[i];
        uint32_t cached = (uint32_t)((address >> 2) % CALLER_CACHE);
        pthread_mutex_lock(&lock);
        int hit = cachedCaller[cached] == address;
        int library = cachedLibrary[cached];
        pthread_mutex_unlock(&lock);
        if (hit) {
            if (library >= 0) return library;
            continue;
        }
        Dl_info info;
        const char* path = dladdr(frames[i], &info) && info.dli_fname && !isRuntime(info.dli_fname) ? info.dli_fname : NULL;
        pthread_mutex_lock(&lock);
        library = path ? libraryIndex(path) : -1;
        cachedCaller[cached] = address;
        cachedLibrary[cached] = library;
        pthread_mutex_unlock(&lock);
        if (library >= 0) return library;
    }
    pthread_mutex_lock(&lock);
    int unknown = libraryIndex("(unknown)");
    pthread_mutex_unlock(&lock);
    return unknown;
}

static void noteAllocation(void* pointer, size_t size) {
    if (!pointer || !ready || busy) return;
    busy = 1;
    int library = callerLibrary();
    pthread_mutex_lock(&lock);
    uint32_t slot = slotOf((uintptr_t)pointer);
    for (uint32_t probes = 0; probes < TABLE_SIZE; ++probes, slot = (slot + 1) & (TABLE_SIZE - 1)) {
        if (table[slot].pointer == 0) {
            table[slot].pointer = (uintptr_t)pointer;
            table[slot].size = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
            table[slot].library = (uint32_t)library;
            libraries[library].liveBytes += (int64_t)table[slot].size;
            break;
        }
    }
    pthread_mutex_unlock(&lock);
    busy = 0;
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
// Returns the size it was recorded with, 0 when it was not.
static size_t forget(void* pointer) {
    size_t size = 0;
    // A free inside the census (dladdr, backtrace) would wait for a lock it may hold.
    if (!pointer || !ready || busy) return 0;
    pthread_mutex_lock(&lock);
    uint32_t slot = slotOf((uintptr_t)pointer);
    for (uint32_t probes = 0; probes < TABLE_SIZE && table[slot].pointer; ++probes, slot = (slot + 1) & (TABLE_SIZE - 1)) {
        if (table[slot].pointer != (uintptr_t)pointer) continue;
        size = table[slot].size;
        libraries[table[slot].library].liveBytes -= (int64_t)size;
        uint32_t hole = slot;
        for (uint32_t next = (hole + 1) & (TABLE_SIZE - 1); table[next].pointer; next = (next + 1) & (TABLE_SIZE - 1)) {
            uint32_t home = slotOf(table[next].pointer);
            // The entry may move into the hole if its home is not between the hole and it.
            if (((next - home) & (TABLE_SIZE - 1)) >= ((next - hole) & (TABLE_SIZE - 1))) {
                table[hole] = table[next];
                hole = next;
            }
        }
        table[hole].pointer = 0;
        break;
    }
    pthread_mutex_unlock(&lock);
    return size;
}

void* malloc(size_t size) {
    void* pointer = __libc_malloc(size);
    noteAllocation(pointer, size);
    return pointer;
}

void* calloc(size_t count, size_t size) {
    void* pointer = __libc_calloc(count, size);
    noteAllocation(pointer, count * size);
    return pointer;
}

void* realloc(void* old, size_t size) {
    size_t oldSize = forget(old);
    void* pointer = __libc_realloc(old, size);
    // A failed realloc leaves the old block live: count it again.
    if (!pointer && size && old)
        noteAllocation(old, oldSize);
    else
        noteAllocation(pointer, size);
    return pointer;
}

void free(void* pointer) {
    forget(pointer);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    noteAllocation(pointer, size);
    return pointer;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* pointer = memalign(alignment, size);
    if (!pointer && size) return ENOMEM;
    *out = pointer;
    return 0;
}

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

static void writeReport(const char* path) {
    char side[4096];
    snprintf(side, sizeof side, "%s.part", path);
    FILE* file = fopen(side, "w");
    if (!file) return;
    struct Library copy[MAX_LIBRARIES];
    pthread_mutex_lock(&lock);
    int count = libraryCount;
    memcpy(copy, libraries, sizeof copy);
    pthread_mutex_unlock(&lock);
    for (int i = 0; i < count; ++i) fprintf(file, "%lld\t%s\n", (long long)copy[i].liveBytes, copy[i].path);
    fclose(file);
    rename(side, path);
}

static void* reporter(void* path) {
    busy = 1;  // the report's own allocations are not the program's
    for (;;) {
        sleep(1);
        writeReport(path);
    }
    return NULL;
}

__attribute__((constructor)) static void startCensus(void) {
    table = mmap(NULL, sizeof(struct Entry) * TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) return;
    // backtrace loads the unwinder on its first call; let that happen outside the census.
    void* frames[2];
    busy = 1;
    backtrace(frames, 2);
    busy = 0;
    ready = 1;
    const char* path = getenv("ALLOC_CENSUS_REPORT");
    if (path && *path) {
        static char reportPath[4096];
        snprintf(reportPath, sizeof reportPath, "%s", path);
        pthread_t thread;
        busy = 1;
        if (pthread_create(&thread, NULL, reporter, reportPath) == 0) {
            pthread_setname_np(thread, "alloc-census");
            pthread_detach(thread);
        }
        busy = 0;
    }
}
