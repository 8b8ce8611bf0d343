// Template-file settings: the path of a page template, parsed by the
// template engine, with a built-in page when the file cannot be used.
#include <vtux/pctx.h>
#include <vtux/proxy_settings.h>
#include <vtux/setts_handlers.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns the configured path of a page template into a parsed template held in a
// setts_template_file slot. The loader hands the file's text to the engine and falls back to a
// page built in here when the path is empty, the file is unusable or the engine refuses it. The
// slot owns path, text, context and mutex until free_template_file; loading calls that on a slot
// already in use, so a slot must be zeroed before its first load.
const char kMalwarePage[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
    "<head><title>Malware alert</title></head>\n"
    "<body>\n"
    "<h1>Malware alert</h1>\n"
    "<p>The requested content contains malware: <b>${VIRUS}</b></p>\n"
    "<p>Action taken: ${ACTION}</p>\n"
    "<p><a href=\"javascript:history.back()\">Back to the previous page</a></p>\n"
    "</body>\n"
    "</html>\n";

const char kBlockPage[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
    "<head><title>Access blocked</title></head>\n"
    "<body>\n"
    "<h1>Access blocked</h1>\n"
    "<p>The request for <b>${URI}</b> was blocked.</p>\n"
    "<p>Reason: ${REASON}</p>\n"
    "<p><a href=\"javascript:history.back()\">Back to the previous page</a></p>\n"
    "</body>\n"
    "</html>\n";

// The file's content when it is a regular file of 1 byte to four pages.
char *read_template(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    long page = sysconf(_SC_PAGESIZE);
    char *text = nullptr;
    // The check uses the open descriptor, so type and size belong to the very file that is read.
    // With 4096-byte pages the limit is 16384 bytes.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= 4 * page) {
        auto size = static_cast<size_t>(st.st_size);
        text = static_cast<char *>(malloc(size + 1));
        size_t got = 0;
        // A read may return less than asked or be interrupted, hence the loop. End of file before
        // size bytes means the file shrank, and the partial text is dropped.
        while (text != nullptr && got < size) {
            ssize_t n = read(fd, text + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                free(text);
                text = nullptr;
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (text != nullptr)
            text[size] = '\0';
    }
    close(fd);
    return text;
}

int load(const char *text, int length, void *slot, const char *builtin)
{
    auto *t = static_cast<setts_template_file *>(slot);
    if (t->context != nullptr || t->path != nullptr || t->text != nullptr)
        free_template_file(slot);
    std::string path = text != nullptr && length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
    pctx *context = nullptr;
    // The previous template is already released at this point, so a failure leaves the slot empty.
    if (pctx_create(&context, 0, 1, nullptr) != 0 || context == nullptr)
        return -EINVAL;
    t->context = context;
    // The path is kept even when the file cannot be used, so store_template_file writes back what
    // was configured and not a trace of the fallback.
    t->path = strdup(path.c_str());
    t->reserved = 0;
    char *content = path.empty() ? nullptr : read_template(path);
    // The engine keeps pointers into the text it parsed, so the slot keeps
    // the text for as long as the template is assigned.
    if (content != nullptr && pctx_assign_template(context, content) == 0) {
        t->text = content;
    } else {
        // The engine did not accept this text, so nothing refers to it; it may also be null. The
        // built-in page has static storage, so the slot keeps no text for it.
        free(content);
        t->text = nullptr;
        pctx_assign_template(context, builtin);
    }
    // free_template_file destroys the mutex, so each successful load has to initialise it again.
    pthread_mutex_init(&t->mutex, nullptr);
    return 0;
}

} // namespace

extern "C" {

int load_template_file(const char *text, int length, void *slot)
{
    return load(text, length, slot, kMalwarePage);
}

int load_block_template_file(const char *text, int length, void *slot)
{
    return load(text, length, slot, kBlockPage);
}

int store_template_file(char **text, int *length, void *slot)
{
    // A slot without a path gives an empty text, not null. The caller frees the copy, and the
    // length leaves out the terminator.
    const auto *t = static_cast<const setts_template_file *>(slot);
    *text = strdup(t->path != nullptr ? t->path : "");
    if (*text == nullptr)
        return -ENOMEM;
    *length = static_cast<int>(strlen(*text));
    return 0;
}

void free_template_file(void *slot)
{
    auto *t = static_cast<setts_template_file *>(slot);
    free(t->path);
    free(t->text);
    t->path = nullptr;
    t->text = nullptr;
    if (t->context != nullptr) {
        auto *context = static_cast<pctx *>(t->context);
        pctx_destroy(&context);
        t->context = nullptr;
    }
    pthread_mutex_destroy(&t->mutex);
}

} // extern "C"
