/* Loaded with LD_PRELOAD into the updater in tests: counts the calls that change files
 * (open for writing, write and pwrite to regular files, rename*, unlink*, mkdir*, rmdir,
 * ftruncate) and kills the process with SIGKILL just before the N-th, N taken from
 * TAV_KILL_AT (0: never). With TAV_KILL_COUNT_FILE the count is written there at exit.
 * The variables are removed at load, so programs the updater starts run unwatched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Number of counted file-changing calls so far. Changing compares it with g_killAt, and Report
   writes it out at exit. */
static long g_count;
/* Parsed with atol, so an unset, zero, negative or non-numeric TAV_KILL_AT all give a value that
   Changing never kills at. */
static long g_killAt;
/* Set only by Report, so that the file it opens for the count neither counts nor triggers a kill. */
static int g_quiet;
/* Copied at load because Setup removes the variable right after. An empty first byte means no
   report. snprintf cuts longer paths to 4095 bytes. */
static char g_countFile[4096];

/* Runs before the updater's main. Everything needed is read first, and only then are the variables
   removed, so children started by the updater neither load this library nor inherit the kill
   point. */
__attribute__((constructor)) static void Setup(void) {
    const char* at = getenv("TAV_KILL_AT");
    const char* file = getenv("TAV_KILL_COUNT_FILE");
    g_killAt = at ? atol(at) : 0;
    if (file) snprintf(g_countFile, sizeof g_countFile, "%s", file);
    unsetenv("LD_PRELOAD");
    unsetenv("TAV_KILL_AT");
    unsetenv("TAV_KILL_COUNT_FILE");
}

/* Counts before the real call is made. With TAV_KILL_AT=3, the first two changes complete; the
   third raises g_count to 3 and SIGKILL arrives before that change begins, leaving exactly two
   done. */
static void Changing(void) {
    if (g_quiet) return;
    ++g_count;
    if (g_killAt > 0 && g_count == g_killAt) kill(getpid(), SIGKILL);
}

/* Declares a function-local static pointer with the wrapped function's own type. On first use it
   looks up the next definition after this library with RTLD_NEXT, and later calls reuse the
   pointer. */
#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

/* O_RDONLY is zero, so a plain read-only open never counts. Any of these bits counts, even
   O_RDONLY|O_CREAT. */
static int Writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

/* A mode argument exists only with O_CREAT or O_TMPFILE; reading it otherwise would take a value
   that was never passed. O_TMPFILE contains O_DIRECTORY's bit, so all of its bits must be present.
   The mode was promoted to int when passed through "...". */
static mode_t ModeArg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* The mode is always passed on, as 0 when the caller gave none. */
int open(const char* path, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    if (Writing(flags)) Changing();
    return real_open(path, flags, mode);
}

/* The 64-bit variants are wrapped too, so a large-file build's calls are counted the same way. */
int open64(const char* path, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    if (Writing(flags)) Changing();
    return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    REAL(openat);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    if (Writing(flags)) Changing();
    return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    REAL(openat64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    if (Writing(flags)) Changing();
    return real_openat64(dir, path, flags, mode);
}

/* creat always creates or truncates, so it always counts. */
int creat(const char* path, mode_t mode) {
    REAL(creat);
    Changing();
    return real_creat(path, mode);
}

/* Writes to pipes, terminals, sockets and devices such as /dev/null are left out, so log output
   does not shift the kill points. */
static int RegularFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* Each call counts, so a file written in several blocks gives a kill point between its blocks. */
ssize_t write(int fd, const void* buf, size_t n) {
    REAL(write);
    if (RegularFile(fd)) Changing();
    return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    REAL(pwrite);
    if (RegularFile(fd)) Changing();
    return real_pwrite(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
    REAL(pwrite64);
    if (RegularFile(fd)) Changing();
    return real_pwrite64(fd, buf, n, offset);
}

/* Renames, removals and folder changes count whether or not the real call succeeds. */
int rename(const char* from, const char* to) {
    REAL(rename);
    Changing();
    return real_rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    REAL(renameat);
    Changing();
    return real_renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    REAL(renameat2);
    Changing();
    return real_renameat2(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
    REAL(unlink);
    Changing();
    return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
    REAL(unlinkat);
    Changing();
    return real_unlinkat(dir, path, flags);
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir);
    Changing();
    return real_mkdir(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
    REAL(mkdirat);
    Changing();
    return real_mkdirat(dir, path, mode);
}

int rmdir(const char* path) {
    REAL(rmdir);
    Changing();
    return real_rmdir(path);
}

/* Counted for any descriptor, regular file or not. */
int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    Changing();
    return real_ftruncate(fd, length);
}

/* Runs only on a normal exit, never after SIGKILL, so only an uninterrupted run leaves a count.
   g_quiet is set first so that any open that fopen makes through the wrappers is not counted. */
__attribute__((destructor)) static void Report(void) {
    if (!g_countFile[0]) return;
    g_quiet = 1;
    FILE* f = fopen(g_countFile, "w");
    if (!f) return;
    fprintf(f, "%ld\n", g_count);
    fclose(f);
}
