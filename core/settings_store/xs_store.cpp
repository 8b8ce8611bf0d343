// The settings store: key-path resolution and value access.
#include <vtux/gettext.h>
#include <vtux/xsettings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/settings_store/utf8.h"
#include "core/settings_store/xs_internal.h"
#include "core/settings_store/xs_results.h"
#include "core/text/safe_path.h"

namespace {

// Resolves slash-separated key paths in a tree of XML nodes and reads, writes and links the values
// found there. The calls that get or set a value or a link hold the store's mutex from path lookup
// until their work on the node is done. xs_path_get, xs_path_create, xs_clear and xse_errstr take
// no lock themselves. The mutex has default attributes, so a thread that already holds it must not
// enter one of the locking calls again. The keys hang below a child with an empty name under the
// root node, and every lookup starts there.
class Lock {
public:
    explicit Lock(xs_store *store) : m_(&store->mutex) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Walks the names of a path: one leading slash dropped, empty names skipped.
// Calls step(name) for each; a name longer than the limit is passed as null.
template <typename Step>
int for_each_name(const char *path, Step step)
{
    // "/a//b/" yields "a" and then "b", while "" and "/" yield no name at all, so the resolvers
    // then return their start node. The first non-zero result of step ends the walk and becomes
    // the result.
    const char *p = path;
    if (*p == '/')
        ++p;
    char name[XMLNODE_MAX_NAME + 1];
    while (*p != '\0') {
        const char *end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len != 0) {
            int rc;
            // A name over the limit is not cut to fit, since the shortened form could match a
            // different key. Passing null lets each step choose its own error code.
            if (len > XMLNODE_MAX_NAME) {
                rc = step(static_cast<const char *>(nullptr));
            } else {
                memcpy(name, p, len);
                name[len] = '\0';
                rc = step(static_cast<const char *>(name));
            }
            if (rc != 0)
                return rc;
        }
        p += len;
        if (*p == '/')
            ++p;
    }
    return 0;
}

int check_path(xs_store *store, const char *path)
{
    // The whole path is checked before any name is looked up, so xs_path_create adds no key for a
    // path that is not UTF-8.
    if (vt_utf8_check_msg(path, store->message, sizeof store->message) != 0)
        return XS_EUTF8;
    return 0;
}

// "." and ".." name no key of their own: as key names they would make a
// second path to a key (and one that a rule written for the first misses).
bool dot_name(const char *name)
{
    // Only the two exact names match; ".a" and "..." are not caught here.
    return name != nullptr && name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A key name must also be writable into the registry file as it is.
bool new_name_ok(const char *name)
{
    return name != nullptr && vt_xml_text_ok(name, strlen(name), false);
}

} // namespace

bool xs_link_components(const std::string &dir, const char *target, std::vector<std::string> *out)
{
    // Cleared first, so a refusal in the checks below leaves no components from an earlier call.
    out->clear();
    if (target == nullptr || *target == '\0' || !vt_xml_text_ok(target, strlen(target), false))
        return false;
    std::string rest = target;
    if (rest[0] == '/') {
        if (dir.empty() || dir[0] != '/')
            return false;
        // The closing slash makes the comparison stop at a folder boundary: below "/etc/app",
        // "/etc/app/a/b.xml" leaves "a/b.xml", but "/etc/apple/b.xml" is refused. The root folder
        // already ends in a slash and must not get a second one.
        std::string prefix = dir == "/" ? "/" : dir + "/";
        if (rest.compare(0, prefix.size(), prefix) != 0)
            return false;
        rest.erase(0, prefix.size());
    }
    return vt::safe_relative_path(rest, vt::relative_form::lenient, vt::kAnyCharacterName, out);
}

std::string xs_dir_of(const char *path)
{
    // "/etc/app/a.xml" gives "/etc/app", and "a.xml" gives ".". For "/a.xml" the slash is the
    // first character, and cutting before it would leave an empty string instead of "/".
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

extern "C" {

xs_store *xs_alloc(void)
{
    auto *store = static_cast<xs_store *>(calloc(1, sizeof(xs_store)));
    if (store == nullptr)
        return nullptr;
    // Only the outer root is made here, not the empty-named child that lookups start from. Until
    // xs_path_create adds it, xs_path_get answers XS_ENOKEY for any valid path, the empty one
    // included.
    if (xmlnode_alloc_string("", "", &store->root) != 0) {
        free(store);
        return nullptr;
    }
    pthread_mutex_init(&store->mutex, nullptr);
    return store;
}

// Destroys the mutex without taking it, so no other thread may still be using the store.
void xs_free(xs_store *store)
{
    if (store == nullptr)
        return;
    xmlnode_free(store->root);
    pthread_mutex_destroy(&store->mutex);
    free(store->dir);
    free(store->file);
    free(store);
}

// Also drops the empty-named child, so even the empty path is missing until the next
// xs_path_create. Node pointers obtained earlier become invalid; the store's folder and file name
// stay.
void xs_clear(xs_store *store)
{
    xmlnode *child = nullptr;
    while (xmlnode_unlink_first_child(store->root, &child) == 0)
        xmlnode_free(child);
}

// The node handed out still belongs to the tree, so the caller should hold the mutex for as long
// as it uses it. On failure `*out` stays null.
int xs_path_get(xs_store *store, const char *path, xmlnode **out)
{
    *out = nullptr;
    if (path == nullptr)
        path = "";
    int rc = check_path(store, path);
    if (rc != 0)
        return rc;
    xmlnode *node = nullptr;
    if (xmlnode_find_child(store->root, "", &node) != 0)
        return XS_ENOKEY;
    rc = for_each_name(path, [&](const char *name) -> int {
        // A name that is too long is reported as a missing key here, whereas xs_path_create
        // reports it as a bad name.
        if (name == nullptr)
            return XS_ENOKEY;
        if (dot_name(name))
            return XS_EBADNAME;
        return xmlnode_find_child(node, name, &node);
    });
    if (rc != 0)
        return rc;
    *out = node;
    return 0;
}

// Finds or adds each key along the path, with an empty string as the value of a new one. If a
// later name is refused, the keys already added before it remain.
int xs_path_create(xs_store *store, const char *path, xmlnode **out)
{
    *out = nullptr;
    if (path == nullptr)
        path = "";
    int rc = check_path(store, path);
    if (rc != 0)
        return rc;
    xmlnode *node = nullptr;
    if (xmlnode_find_child(store->root, "", &node) != 0) {
        rc = xmlnode_add_child_alloc_string(store->root, "", "", &node);
        if (rc != 0)
            return rc;
    }
    rc = for_each_name(path, [&](const char *name) -> int {
        if (name == nullptr || dot_name(name))
            return XS_EBADNAME;
        xmlnode *child = nullptr;
        // Looked up before the check for new names, so a key already in the tree is reached
        // whatever its name holds; only names about to be added must pass new_name_ok.
        if (xmlnode_find_child(node, name, &child) == 0) {
            node = child;
            return 0;
        }
        if (!new_name_ok(name))
            return XS_EBADNAME;
        int added = xmlnode_add_child_alloc_string(node, name, "", &child);
        node = child;
        return added;
    });
    if (rc != 0)
        return rc;
    *out = node;
    return 0;
}

int xs_set_string(xs_store *store, const char *path, const char *text)
{
    Lock lock(store);
    if (text == nullptr)
        text = "";
    // Checked before the path is created, so a refused text leaves no new key behind.
    if (vt_utf8_check_msg(text, store->message, sizeof store->message) != 0)
        return XS_EUTF8;
    xmlnode *node = nullptr;
    int rc = xs_path_create(store, path, &node);
    return rc != 0 ? rc : xmlnode_set_string(node, text);
}

int xs_set_blob(xs_store *store, const char *path, const void *bytes, uint32_t count)
{
    Lock lock(store);
    xmlnode *node = nullptr;
    int rc = xs_path_create(store, path, &node);
    return rc != 0 ? rc : xmlnode_set_blob(node, bytes, count);
}

int xs_get_string(xs_store *store, const char *path, char *buffer, size_t size)
{
    Lock lock(store);
    xmlnode *node = nullptr;
    int rc = xs_path_get(store, path, &node);
    if (rc != 0)
        return rc;
    if (node->flags & XMLNODE_FLAG_BLOB)
        return XS_ENOTSTRING;
    // Comes after the lookup and the type check, so a call with size 0 tests whether a string key
    // exists without needing a buffer. It also keeps `size - 1` below from wrapping around.
    if (size == 0)
        return 0;
    memset(buffer, 0, size);
    // value_size counts one byte more than the value. A longer value is cut without an error:
    // "abcdef" read with size 4 gives "abc" and a zero byte.
    size_t n = node->value_size - 1;
    memcpy(buffer, node->value, n < size - 1 ? n : size - 1);
    return 0;
}

int xs_get_string_alloc(xs_store *store, const char *path, char **out)
{
    Lock lock(store);
    *out = nullptr;
    xmlnode *node = nullptr;
    int rc = xs_path_get(store, path, &node);
    if (rc != 0)
        return rc;
    if (node->flags & XMLNODE_FLAG_BLOB)
        return XS_ENOTSTRING;
    *out = static_cast<char *>(memdup(node->value, node->value_size - 1));
    return *out ? XS_OK : XS_ENOMEM;
}

// The last byte of the buffer stays zero as for strings, so a blob of n bytes needs a buffer of n
// + 1 to arrive whole. The length is not reported; xs_get_blob_alloc does that.
int xs_get_blob(xs_store *store, const char *path, void *buffer, size_t size)
{
    Lock lock(store);
    xmlnode *node = nullptr;
    int rc = xs_path_get(store, path, &node);
    if (rc != 0)
        return rc;
    if (!(node->flags & XMLNODE_FLAG_BLOB))
        return XS_ENOTBLOB;
    if (size == 0)
        return 0;
    memset(buffer, 0, size);
    size_t n = node->value_size - 1;
    memcpy(buffer, node->value, n < size - 1 ? n : size - 1);
    return 0;
}

int xs_get_blob_alloc(xs_store *store, const char *path, void **out, uint32_t *count)
{
    Lock lock(store);
    *out = nullptr;
    *count = 0;
    xmlnode *node = nullptr;
    int rc = xs_path_get(store, path, &node);
    if (rc != 0)
        return rc;
    if (!(node->flags & XMLNODE_FLAG_BLOB))
        return XS_ENOTBLOB;
    *out = memdup(node->value, node->value_size - 1);
    if (*out == nullptr)
        return XS_ENOMEM;
    *count = node->value_size - 1;
    return 0;
}

// The key must already exist; it is not created. Without a folder in the store, only the form of
// the target is checked, and an absolute one is refused.
int xs_set_link(xs_store *store, const char *path, const char *target)
{
    Lock lock(store);
    xmlnode *node = nullptr;
    int rc = xs_path_get(store, path, &node);
    if (rc != 0)
        return rc;
    // The target is checked now so that a bad one never reaches a save.
    std::vector<std::string> parts;
    if (!xs_link_components(store->dir ? store->dir : "", target, &parts))
        return XS_EBADNAME;
    if (store->dir != nullptr && (rc = xs_check_link_target(store, target, parts)) != 0)
        return rc;
    // Copied before the old link is freed, so running out of memory leaves the key with its
    // previous link.
    char *copy = strdup(target);
    if (copy == nullptr)
        return XS_ENOMEM;
    free(node->link);
    node->link = copy;
    return 0;
}

int xs_unset_link(xs_store *store, const char *path)
{
    Lock lock(store);
    xmlnode *node = nullptr;
    int rc = xs_path_get(store, path, &node);
    if (rc != 0)
        return rc;
    // A key without a link is accepted too, since freeing null does nothing.
    free(node->link);
    node->link = nullptr;
    return 0;
}

char *xse_errstr(xs_store *store, int code, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    // Saved before the translation lookups, which may change errno. For XS_ESYSTEM the caller must
    // come here before another call overwrites errno.
    int saved_errno = errno;
    memset(buffer, 0, size);
    char text[1024];
    const char *msg;
    switch (code) {
    case XS_OK:
        msg = VT_("Success");
        break;
    case XS_EBADNAME:
        msg = VT_("Invalid key name");
        break;
    case XS_ENOMEM:
        msg = VT_("Insufficient free system resources to complete the requested operation");
        break;
    case XS_ENOKEY:
        msg = VT_("Key does not exist");
        break;
    case XS_ENOTSTRING:
        msg = VT_("Internal error: the specified key is not a string");
        break;
    case XS_ENOTBLOB:
        msg = VT_("Internal error: the specified key is not a blob");
        break;
    case XS_EXML:
        msg = VT_("Error parsing XML");
        break;
    case XS_EBASE64:
        msg = VT_("Data corruption detected in BASE64 encoded value");
        break;
    case XS_ESYSTEM:
        snprintf(text, sizeof text, VT_("System error: %s"), strerror(saved_errno));
        msg = text;
        break;
    case XS_ECONTENT:
        snprintf(text, sizeof text, VT_("Error: %s"), store ? store->message : "");
        msg = text;
        break;
    default:
        msg = VT_("Unknown error");
        break;
    }
    // Copied through "%s" so that a percent sign in a message is not taken as a format; text too
    // long for the buffer is cut.
    snprintf(buffer, size, "%s", msg);
    return buffer;
}

} // extern "C"
