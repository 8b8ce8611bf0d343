// Growable lists of private text copies, first-occurrence replacement and
// UUID texts.
#include <vtux/sync.h>

#include <strings.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

namespace {

// Capacity moves in steps of this many slots, both in grow and in string_list_split. Slots from
// count up to capacity are kept null.
constexpr int kGrowth = 16;

// Adds one step of slots. The list's fields change only after realloc succeeds, so on failure the
// old array and its texts are still valid and owned by the list.
bool grow(string_list *list)
{
    int capacity = list->capacity + kGrowth;
    auto *items = static_cast<char **>(std::realloc(list->items, sizeof(char *) * capacity));
    if (items == nullptr)
        return false;
    std::memset(items + list->capacity, 0, sizeof(char *) * kGrowth);
    list->items = items;
    list->capacity = capacity;
    return true;
}

// Frees the text and closes the gap, keeping the order of the rest. With count 4 and index 1, two
// pointers move down and slot 3, which still holds the last pointer, is cleared. The caller has
// checked the index.
void remove_at(string_list *list, int index)
{
    std::free(list->items[index]);
    std::memmove(list->items + index, list->items + index + 1,
                 sizeof(char *) * (list->count - index - 1));
    list->count--;
    list->items[list->count] = nullptr;
}

} // namespace

extern "C" {

// Frees nothing, so a list that already holds texts must go through string_list_uninit instead.
string_list *string_list_init(string_list *list)
{
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
    return list;
}

// Leaves an empty list that can be filled again. The structure itself is not freed, so a list from
// string_list_split needs a free of its own afterwards.
void string_list_uninit(string_list *list)
{
    for (int i = 0; i < list->count; i++)
        std::free(list->items[i]);
    std::free(list->items);
    string_list_init(list);
}

core_error_code string_list_add(string_list *list, const char *text)
{
    if (list == nullptr || text == nullptr)
        return VT_EINVAL;
    char *copy = strdup(text);
    if (copy == nullptr)
        return VT_ENOMEM;
    // A full list grows first, for example from 16 slots to 32. If that fails, the new copy is
    // dropped and the list is unchanged.
    if (list->count >= list->capacity && !grow(list)) {
        std::free(copy);
        return VT_ENOMEM;
    }
    list->items[list->count++] = copy;
    return VT_OK;
}

// Removes only the first exact match; later duplicates stay.
core_error_code string_list_remove(string_list *list, const char *text)
{
    if (list == nullptr || text == nullptr)
        return VT_EINVAL;
    for (int i = 0; i < list->count; i++) {
        if (std::strcmp(list->items[i], text) == 0) {
            remove_at(list, i);
            return VT_OK;
        }
    }
    return VT_ENOENT;
}

core_error_code string_list_remove_by_index(string_list *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count)
        return VT_EINVAL;
    remove_at(list, index);
    return VT_OK;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. A
// zero separator gives the whole text as one piece.
string_list *string_list_split(const char *text, char separator)
{
    if (text == nullptr)
        return nullptr;
    int count = 1;
    for (const char *p = text; *p != '\0'; p++)
        count += *p == separator;
    auto *list = static_cast<string_list *>(std::calloc(1, sizeof(string_list)));
    if (list == nullptr)
        return nullptr;
    // Rounds to a step above the number of pieces (15 give 16 slots, 16 give 32), so the loop
    // below can store without calling grow.
    list->capacity = (count / kGrowth + 1) * kGrowth;
    list->items = static_cast<char **>(std::calloc(list->capacity, sizeof(char *)));
    if (list->items == nullptr) {
        std::free(list);
        return nullptr;
    }
    const char *start = text;
    for (;;) {
        const char *end = separator != '\0' ? std::strchr(start, separator) : nullptr;
        size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
        char *piece = strndup(start, length);
        if (piece == nullptr) {
            // Count covers only the pieces stored so far, so exactly those are freed.
            string_list_uninit(list);
            std::free(list);
            return nullptr;
        }
        list->items[list->count++] = piece;
        if (end == nullptr)
            break;
        start = end + 1;
    }
    return list;
}

core_error_code string_list_search(const string_list *list, const char *text, int case_sensitive)
{
    if (list == nullptr || text == nullptr)
        return VT_EINVAL;
    for (int i = 0; i < list->count; i++) {
        int differs = case_sensitive ? std::strcmp(list->items[i], text)
                                     : strcasecmp(list->items[i], text);
        if (differs == 0)
            return VT_OK;
    }
    return VT_ENOENT;
}

char *string_list_merge(const string_list *list, char separator)
{
    size_t total = 0;
    int count = list != nullptr ? list->count : 0;
    // One extra byte per text covers the separators and the final zero: "a" and "bc" need 2 + 3 =
    // 5 bytes, as "a,bc" does.
    for (int i = 0; i < count; i++)
        total += std::strlen(list->items[i]) + 1;
    auto *merged = static_cast<char *>(std::malloc(total > 0 ? total : 1));
    if (merged == nullptr)
        return nullptr;
    char *out = merged;
    for (int i = 0; i < count; i++) {
        if (i > 0 && separator != '\0')
            *out++ = separator;
        size_t length = std::strlen(list->items[i]);
        std::memcpy(out, list->items[i], length);
        out += length;
    }
    *out = '\0';
    return merged;
}

char *vttoken(const char *source, const char *pattern, const char *replacement,
              char *buffer, size_t size)
{
    if (size == 0)
        return buffer;
    // strstr finds an empty pattern at the very start, so it is treated as no match and the source
    // is copied unchanged.
    const char *hit = *pattern != '\0' ? std::strstr(source, pattern) : nullptr;
    size_t used = 0;
    auto append = [&](const char *text, size_t length) {
        // Used never passes size - 1, so this cannot wrap and the last byte stays free for the
        // zero. With size 4, replacing "%" in "a%b" by "XY" gives "aXY".
        size_t room = size - 1 - used;
        size_t n = length < room ? length : room;
        std::memmove(buffer + used, text, n);
        used += n;
    };
    if (hit == nullptr) {
        append(source, std::strlen(source));
    } else {
        append(source, static_cast<size_t>(hit - source));
        append(replacement, std::strlen(replacement));
        const char *rest = hit + std::strlen(pattern);
        append(rest, std::strlen(rest));
    }
    buffer[used] = '\0';
    return buffer;
}

char *vtuuid(char *buffer, size_t size)
{
    if (size == 0)
        return nullptr;
    uuid_t id;
    char text[37];
    uuid_generate(id);
    uuid_unparse(id, text);
    // The text has 36 characters; a smaller buffer gets its beginning, so size 10 holds 9
    // characters and the zero.
    size_t n = size - 1 < 36 ? size - 1 : 36;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

} // extern "C"
