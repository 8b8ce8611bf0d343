// Mail plug-in descriptor. The library fills the words it owns and reads
// or calls only the words of the daemon's mail context and operation table
// named in <vtux/vtmvn.h>; everything else in them is the daemon's.
#include <vtux/vtmvn.h>

#include "core/version/core_record.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Creates and destroys mail plug-in descriptors and gives plug-ins checked access to the daemon's
// mail context and operation table. Creation allocates the descriptor and a private block that
// holds the handler, the release hook and one data word. When the process callback runs with flag
// 0, it calls the daemon's operation and then the handler, which can use the accessors as long as
// context and operations are set. Either destroy function runs the release hook before freeing
// both blocks.
constexpr char kAuthor[] = "Vantrel development";
constexpr int kExampleOperation = 7;

// A missing context and a zero word both come back as null, so callers have one test to make.
const char *context_text(const vtmvn_plugin *p, int word)
{
    if (p == nullptr || p->context == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(p->context[word]);
}

// Copies text cut to size - 1 characters and terminated; -1 for no text.
int copy_cut(const char *text, char *buffer, uint32_t size, bool lower)
{
    if (text == nullptr || buffer == nullptr || size == 0)
        return -1;
    // Size 0 was refused above, as size - 1 would wrap round. Reading stops at size - 1, which
    // leaves room for the terminator: size 4 and "StRiCt" give n = 3 and "str".
    size_t n = strnlen(text, size - 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (size_t i = 0; i < n; i++)
        buffer[i] = lower ? static_cast<char>(tolower(static_cast<unsigned char>(text[i]))) : text[i];
    buffer[n] = '\0';
    return 0;
}

// Turns a table word into a function pointer of the type the caller names. That type must match
// the word, as nothing here can check it.
template <typename Fn> Fn operation(const vtmvn_plugin *p, int word)
{
    if (p == nullptr || p->operations == nullptr)
        return nullptr;
    return reinterpret_cast<Fn>(p->operations[word]);
}

void release_private(vtmvn_plugin *p)
{
    // The hook runs first, while the descriptor and its private block are still whole, so it can
    // still fetch the data word.
    if (p->private_block != nullptr && p->private_block->release != nullptr)
        p->private_block->release(p);
    free(p->private_block);
    p->private_block = nullptr;
}

} // namespace

extern "C" {

int vtmvn_example_process(vtmvn_plugin *plugin, int flag)
{
    if (plugin == nullptr)
        return static_cast<int>(VT_EINVAL);
    if (flag != 0) {
        // Same effect as vtmvn_plugin_set_status with 0: the kept bits stay and bit 0 becomes the
        // verdict.
        plugin->status = (plugin->status & VTMVN_STATUS_KEPT) | 0x1u;
        return 0;
    }
    if (plugin->operation == nullptr)
        return static_cast<int>(VT_EINVAL);
    int rc = plugin->operation(plugin, kExampleOperation);
    // The daemon's code is returned as it is, and the handler does not run on a mail whose
    // operation failed.
    if (rc != 0)
        return rc;
    // Having no handler counts as success. A handler's own nonzero code is lost, since callers get
    // VT_EUNKNOWN for any of them.
    if (plugin->private_block != nullptr && plugin->private_block->handler != nullptr &&
        plugin->private_block->handler(plugin) != 0)
        return static_cast<int>(VT_EUNKNOWN);
    return 0;
}

void vtmvn_example_destroy(vtmvn_plugin *plugin)
{
    if (plugin == nullptr)
        return;
    release_private(plugin);
    free(plugin);
}

// The first argument is ignored. The caller owns the descriptor and gets null for an order out of
// range or when memory runs out.
vtmvn_plugin *vtmvn_plugin_create(uintptr_t, uintptr_t value, vtmvn_handler_fn handler, vtmvn_release_fn release,
                                  uint32_t order)
{
    if (order >= VTMVN_MAX_ORDER)
        return nullptr;
    // calloc leaves status, context, operations and the data word at zero, so the accessors fail
    // or return 0 until they are set. Both blocks are requested before the test, and free accepts
    // the null one.
    auto *p = static_cast<vtmvn_plugin *>(calloc(1, sizeof(vtmvn_plugin)));
    auto *priv = static_cast<vtmvn_private *>(calloc(1, sizeof(vtmvn_private)));
    if (p == nullptr || priv == nullptr) {
        free(p);
        free(priv);
        return nullptr;
    }
    const version_info *v = vt::core_version_info();
    p->version = VTMVN_STRUCT_VERSION;
    p->size = sizeof(vtmvn_plugin);
    p->flags = VTMVN_FLAGS;
    // Major goes in the high byte and minor in the low one, each cut to eight bits: 3 and 2 would
    // give 0x0302.
    p->library_version = (static_cast<uint32_t>(v->major) & 0xFFu) << 8 | (static_cast<uint32_t>(v->minor) & 0xFFu);
    p->priority = VTMVN_PRIORITY_BASE + order;
    // Author and name point to constant text that is not freed with the descriptor.
    p->author = kAuthor;
    p->name = VTMVN_NAME;
    p->value = value;
    p->destroy = vtmvn_example_destroy;
    p->process = vtmvn_example_process;
    priv->handler = handler;
    priv->release = release;
    p->private_block = priv;
    return p;
}

void vtmvn_plugin_destroy(vtmvn_plugin *plugin)
{
    if (plugin == nullptr)
        return;
    release_private(plugin);
    memset(static_cast<void *>(plugin), 0, sizeof *plugin);
    free(plugin);
}

int vtmvn_plugin_set_data(vtmvn_plugin *plugin, uintptr_t data)
{
    if (plugin == nullptr || plugin->private_block == nullptr)
        return -1;
    plugin->private_block->data = data;
    return 0;
}

// A return of 0 can mean a stored 0, a null plug-in or a missing private block.
uintptr_t vtmvn_plugin_get_data(vtmvn_plugin *plugin)
{
    return plugin != nullptr && plugin->private_block != nullptr ? plugin->private_block->data : 0;
}

uintptr_t vtmvn_plugin_get_file(vtmvn_plugin *plugin)
{
    return plugin != nullptr ? plugin->file : 0;
}

int vtmvn_plugin_set_status(vtmvn_plugin *plugin, int status)
{
    if (plugin == nullptr || status < 0 || status > 2)
        return -1;
    // The range test above bounds the shift: 0, 1 and 2 become 0x1, 0x2 and 0x4, replacing the
    // previous verdict.
    plugin->status = (plugin->status & VTMVN_STATUS_KEPT) | (1u << status);
    return 0;
}

int vtmvn_plugin_get_group(vtmvn_plugin *plugin, char *buffer, uint32_t size)
{
    // The context word leads to a record of slots, not to text, so the name takes a second step.
    // It is lowered so that a plug-in can compare it with a lower-case word.
    const auto *group = reinterpret_cast<const vtmvn_slot *>(context_text(plugin, VTMVN_CTX_GROUP));
    if (group == nullptr)
        return -1;
    return copy_cut(reinterpret_cast<const char *>(group[VTMVN_GROUP_NAME]), buffer, size, true);
}

int vtmvn_plugin_get_sender_ip(vtmvn_plugin *plugin, char *buffer, uint32_t size)
{
    return copy_cut(context_text(plugin, VTMVN_CTX_SENDER_ADDRESS), buffer, size, false);
}

int vtmvn_plugin_get_real_sender(vtmvn_plugin *plugin, char *buffer, uint32_t size)
{
    return copy_cut(context_text(plugin, VTMVN_CTX_SENDER), buffer, size, false);
}

int vtmvn_plugin_get_real_recipient(vtmvn_plugin *plugin, char *buffer, uint32_t size)
{
    // The recipient text counts only when the context says there is one; a leftover pointer is not
    // used.
    if (plugin == nullptr || plugin->context == nullptr || plugin->context[VTMVN_CTX_HAS_RECIPIENT] == 0)
        return -1;
    return copy_cut(context_text(plugin, VTMVN_CTX_RECIPIENT), buffer, size, false);
}

int vtmvn_plugin_release_mail(vtmvn_plugin *plugin)
{
    auto op = operation<vtmvn_release_mail_fn>(plugin, VTMVN_OP_RELEASE_MAIL);
    // A non-null op implies that plugin and its table are non-null, which is why the table can be
    // passed on here.
    return op != nullptr && op(plugin->operations) == 0 ? 0 : -1;
}

int vtmvn_plugin_set_header(vtmvn_plugin *plugin, const char *header, const char *value)
{
    auto op = operation<vtmvn_set_header_fn>(plugin, VTMVN_OP_SET_HEADER);
    return op != nullptr && op(plugin->operations, header, value, 1) == 0 ? 0 : -1;
}

// The three words go through unchanged; a plug-in can pass a header name, a buffer and its size,
// cast to uintptr_t.
int vtmvn_plugin_get_header(vtmvn_plugin *plugin, uintptr_t a, uintptr_t b, uintptr_t c)
{
    auto op = operation<vtmvn_get_header_fn>(plugin, VTMVN_OP_GET_HEADER);
    return op != nullptr && op(plugin->operations, a, b, c) == 0 ? 0 : -1;
}

} // extern "C"
