/*
 * Copies content through a fixed buffer into an AtomicFile, which replaces the destination only
 * after the read, write and flush have all succeeded.
 */
#include "webservices/util/file_copy.h"

#include "webservices/util/atomic_file.h"

#include <sys/stat.h>

int stream_copy(FILE *in, FILE *out)
{
    if (!in || !out)
        return -1;
    char buf[4096];
    while (!feof(in)) {
        size_t n = fread(buf, 1, sizeof buf, in);
        // A read error does not set feof, so this break ends the loop and ferror decides the
        // result.
        if (n == 0)
            break;
        if (fwrite(buf, 1, n, out) != n)
            return -2;
    }
    return ferror(in) ? -3 : 0;
}

int file_copy_mode(const char *source, const char *destination)
{
    struct stat st;
    if (!source || !destination || stat(source, &st) != 0)
        return -1;
    return chmod(destination, st.st_mode & 07777) == 0 ? 0 : -1;
}

int file_exists(const char *path)
{
    FILE *f = path ? fopen(path, "rb") : nullptr;
    if (!f)
        return -1;
    fclose(f);
    return 0;
}

int file_copy(const char *source, const char *destination)
{
    if (!source || !destination)
        return -1;
    FILE *in = fopen(source, "rb");
    if (!in)
        return -1;
    struct stat st;
    // Taken from the open file, so mode and content belong to the same one even if the path
    // changes.
    if (fstat(fileno(in), &st) != 0) {
        fclose(in);
        return -1;
    }
    AtomicFile out(destination);
    if (!out.stream()) {
        fclose(in);
        return -1;
    }
    int rc = stream_copy(in, out.stream());
    fclose(in);
    if (rc != 0)
        return rc;
    // fwrite may only have filled the buffer; flushing here reports a full disk as -2 instead of
    // Commit's -1.
    if (fflush(out.stream()) != 0)
        return -2;
    return out.Commit(st.st_mode & 07777) ? 0 : -1;
}
