// Result-code texts and the per-thread last error.
//
// Each thread owns four values behind thread-specific keys: its code word,
// the pending message (set, not yet fetched), the published message (moved
// there by __debug_get_error) and a scratch text for formatted answers.
#include "core/base/error_table.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

pthread_key_t error_key;
pthread_key_t errstr_key1;
pthread_key_t errstr_key2;
pthread_key_t errstr_key3;
bool keys_created = false;

struct last_error_slot {
    core_error_code *code;
    char *pending;
    char *published;
    char *scratch;
};

void create_key(pthread_key_t *key, const char *name)
{
    int rc = pthread_key_create(key, free);
    if (rc != 0) {
        printf("pthread_key_create( %s ): %s\n", name, strerror(rc));
        exit(1);
    }
}

void create_keys()
{
    if (keys_created)
        return;
    create_key(&error_key, "__error_key");
    create_key(&errstr_key1, "__errstr_key1");
    create_key(&errstr_key2, "__errstr_key2");
    create_key(&errstr_key3, "__errstr_key3");
    keys_created = true;
}

void *thread_value(pthread_key_t key, size_t size)
{
    void *value = pthread_getspecific(key);
    if (value == nullptr) {
        value = calloc(1, size);
        if (value != nullptr && pthread_setspecific(key, value) != 0) {
            free(value);
            value = nullptr;
        }
    }
    return value;
}

// Fetches (allocating on first use) the calling thread's values. A value that
// cannot be allocated stays null and every caller leaves it alone.
last_error_slot thread_slot()
{
    create_keys();
    last_error_slot slot;
    slot.code = static_cast<core_error_code *>(thread_value(error_key, sizeof(core_error_code)));
    slot.pending = static_cast<char *>(thread_value(errstr_key1, VT_ERRSTR_SIZE));
    slot.published = static_cast<char *>(thread_value(errstr_key2, VT_ERRSTR_SIZE));
    slot.scratch = static_cast<char *>(thread_value(errstr_key3, VT_ERRSTR_SIZE));
    return slot;
}

// Used when a thread's code word cannot be allocated, so that callers that
// store through the returned address never write through null.
thread_local core_error_code fallback_code;


__attribute__((constructor)) void errors_load()
{
    create_keys();
}

__attribute__((destructor)) void errors_unload()
{
    if (!keys_created)
        return;
    pthread_key_t keys[] = {error_key, errstr_key1, errstr_key2, errstr_key3};
    for (pthread_key_t key : keys) {
        free(pthread_getspecific(key));
        pthread_setspecific(key, nullptr);
        pthread_key_delete(key);
    }
    keys_created = false;
}

} // namespace

extern "C" {

VT_EXPORT core_error_code *__debug_get_error(void)
{
    last_error_slot slot = thread_slot();
    if (slot.pending != nullptr && slot.pending[0] != '\0') {
        if (slot.published != nullptr)
            memcpy(slot.published, slot.pending, VT_ERRSTR_SIZE);
        slot.pending[0] = '\0';
    }
    return slot.code != nullptr ? slot.code : &fallback_code;
}

VT_EXPORT int vt_set_last_error(core_error_code code, const char *format, ...)
{
    last_error_slot slot = thread_slot();
    if (slot.code != nullptr)
        *slot.code = code;
    if (slot.pending == nullptr || format == nullptr) {
        if (slot.pending != nullptr)
            slot.pending[0] = '\0';
        return 0;
    }
    memset(slot.pending, 0, VT_ERRSTR_SIZE);
    va_list args;
    va_start(args, format);
    int length = vsnprintf(slot.pending, VT_ERRSTR_SIZE, format, args);
    va_end(args);
    return length;
}

VT_EXPORT const char *__debug_get_errstr(core_error_code code)
{
    int saved_errno = errno; // the slot's first allocation may change it
    last_error_slot slot = thread_slot();
    errno = saved_errno;
    static thread_local char fallback[64];
    char *scratch = slot.scratch != nullptr ? slot.scratch : fallback;
    size_t scratch_size = slot.scratch != nullptr ? VT_ERRSTR_SIZE : sizeof fallback;

    if (code == VT_OK) {
        memset(scratch, 0, scratch_size);
        snprintf(scratch, scratch_size, "%s", strerror(0));
        return slot.scratch != nullptr ? scratch : strerror(0);
    }
    if (slot.published != nullptr && slot.published[0] != '\0')
        return slot.published;

    uint32_t group = code & 0xFFFF0000u;
    if (group == 0x00000000u && slot.scratch != nullptr) {
        snprintf(scratch, scratch_size, "(DEPRECATED) Error code %08x", code);
        return scratch;
    }
    if (group == 0x80000000u) {
        if (code == VT_ESYSTEM && slot.scratch != nullptr) {
            const char *system_text = strerror(saved_errno);
            snprintf(scratch, scratch_size, VT_("System error: %s"), system_text);
            return scratch;
        }
        const vt::error_entry *entry = vt::error_entry_of(code);
        if (entry != nullptr && entry->text != nullptr)
            return VT_(entry->text);
    }
    if (slot.scratch == nullptr)
        return VT_("Unknown error");
    memset(scratch, 0, scratch_size);
    snprintf(scratch, scratch_size, VT_("Unknown error %08x"), code);
    return scratch;
}

} // extern "C"
