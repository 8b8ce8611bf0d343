// The registry file: loading with expat, saving through a temporary file.
//
// Link targets hold the subtrees of linked keys. They are resolved below the
// folder of the main settings file and opened component by component without
// following symbolic links; a file already being loaded or saved further up
// the chain is refused, so a link cycle ends in an error, not a recursion.
// A caller that trusts the settings only under a rule reaches each linked
// file through its guard (xs_link_guard.h), on loads and saves alike.
#include <vtux/gettext.h>
#include <vtux/xsettings.h>

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/full_io.h"
#include "core/base/replace_file.h"
#include "core/base/ownership.h"
#include "core/settings_store/xs_owner.h"
#include "core/settings_store/utf8.h"
#include "core/settings_store/xs_results.h"
#include "core/settings_store/xs_internal.h"
#include "core/settings_store/xs_link_guard.h"
#include "core/text/escape.h"

namespace {

// load_fd reads a file whole and hands its length to XML_Parse as an int, so this limit has to
// stay within the range of int.
constexpr off_t kMaxFileSize = XS_MAX_FILE_SIZE;
// Counts the files in a chain, the outermost included: with 16, the main file can lead through at
// most 15 further links, one inside the other. Loads and saves compare it with the length of their
// own list in Chain.
constexpr size_t kMaxLinkDepth = 16;
const char kBase64Encoding[] = "application/x-base64";
const char kTextEncoding[] = "text/plain";

// Device and inode together identify a file whatever path led to it, so a cycle is noticed even
// when the links spell the same file differently or reach it through a hard link.
struct FileId {
    dev_t dev;
    ino_t ino;
};

// Files of one load or save, outermost first.
struct Chain {
    std::string dir; // settings folder; links stay below it
    // Stays false when a load was given a descriptor but no path. There is then no folder to
    // resolve links against, and load_link refuses every link.
    bool dir_known = false;
    // Holds only the files that are open further up, not the ones already finished, so two sibling
    // keys may link to the same file without being taken for a cycle.
    std::vector<FileId> loading;     // files being parsed
    std::vector<std::string> saving; // paths being written
    const xs_link_guard *guard = nullptr; // reaches each linked file, when given
};

// The format must take exactly one string. Fixed texts are passed as the argument of "%s", so that
// a percent sign in them is not read as a conversion. A text too long for the store's message
// buffer is cut.
void set_message(xs_store *store, const char *fmt, const char *arg)
{
    snprintf(store->message, sizeof store->message, fmt, arg);
}

// Opens dir/<components> for reading without following a symbolic link in
// any component below dir.
int open_below(const std::string &dir, const std::vector<std::string> &parts, bool directory_only)
{
    vt::unique_fd cur(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur)
        return -1;
    size_t last = directory_only ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < last; ++i) {
        int next = openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        cur.reset(next);
    }
    if (directory_only) {
        // Released from its owner, which would otherwise close the folder on return.
        int fd = cur.release();
        return fd;
    }
    return openat(cur.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

std::string join(const std::string &dir, const std::vector<std::string> &parts)
{
    // The root folder already ends in the separator: "/" and {"a.xml"} give "/a.xml", while
    // "/etc/x" and {"sub", "a.xml"} give "/etc/x/sub/a.xml".
    std::string out = dir == "/" ? "" : dir;
    for (const auto &p : parts)
        out += "/" + p;
    return out;
}

// Declared early because loading is mutually recursive: load_fd parses, on_start meets a link,
// load_link calls load_fd again. The recursion goes one level per linked file, not per key, and
// kMaxLinkDepth bounds it.
int load_fd(xs_store *store, int fd, bool clear, Chain &chain);

// ---------------------------------------------------------------- loading

struct ParseContext {
    xs_store *store;
    XML_Parser parser;
    Chain *chain;
    // The key whose element is open, or the store's root outside of any key. on_start moves it
    // down to the new key and on_end moves it back to the parent.
    xmlnode *current;
    // The loaded content of the linked key that is open, kept until on_end grafts it onto that
    // key. One slot is enough: a linked key may hold no child keys, so a second link cannot start
    // before the first key ends.
    vt::xs_store_ptr link_store;
    bool collecting = false;
    bool collect_base64 = false;
    std::string text;
    char message[XS_MSG_SIZE] = {};
    // Tells load_fd that the parse ended through stop() and that message holds the reason;
    // otherwise the error is expat's own.
    bool stopped = false;
};

// Records the error and makes XML_Parse fail; XML_FALSE means that the parse cannot be resumed. It
// does not leave the handler that calls it, so the caller has to return by itself. The attribute
// lets the compiler check the arguments against the format.
void stop(ParseContext *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void stop(ParseContext *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ctx->message, sizeof ctx->message, fmt, ap);
    va_end(ap);
    ctx->stopped = true;
    XML_StopParser(ctx->parser, XML_FALSE);
}

int line_of(ParseContext *ctx)
{
    return static_cast<int>(XML_GetCurrentLineNumber(ctx->parser));
}

// Loads the link target of a key into a store of its own.
bool load_link(ParseContext *ctx, const char *target)
{
    Chain &chain = *ctx->chain;
    std::vector<std::string> parts;
    if (!chain.dir_known || !xs_link_components(chain.dir, target, &parts)) {
        stop(ctx, VT_("Failed to load external link: %s"), VT_("the link target lies outside the settings folder"));
        return false;
    }
    vt::xs_store_ptr sub(xs_alloc());
    if (!sub) {
        stop(ctx, "%s", VT_("Insufficient free system resources to complete the requested operation"));
        return false;
    }
    // Two different failures come back from the guard: a non-empty refusal is its own explanation
    // and is reported as it is, while an invalid descriptor without a refusal is treated as a
    // system error.
    std::string refusal;
    vt::unique_fd fd = chain.guard != nullptr ? chain.guard->open(parts, &refusal)
                                              : vt::unique_fd(open_below(chain.dir, parts, false));
    if (!refusal.empty()) {
        stop(ctx, VT_("Failed to load external link: %s"), refusal.c_str());
        return false;
    }
    int rc;
    if (!fd) {
        rc = XS_ESYSTEM;
    } else if (chain.loading.size() >= kMaxLinkDepth) {
        set_message(sub.get(), "%s", VT_("links nested too deeply"));
        rc = XS_ECONTENT;
    } else {
        // The same chain is passed on, so the links inside the linked file are checked against all
        // the files above it and resolved below the same settings folder.
        rc = load_fd(sub.get(), fd.get(), false, chain);
    }
    if (rc != 0) {
        char err[1024];
        xse_errstr(sub.get(), rc, err, sizeof err);
        stop(ctx, VT_("Failed to load external link: %s"), err);
        return false;
    }
    ctx->link_store = std::move(sub);
    return true;
}

void on_start(void *user, const XML_Char *el, const XML_Char **attrs)
{
    auto *ctx = static_cast<ParseContext *>(user);
    if (strcmp(el, "keydata") == 0) {
        // Data directly below the document element belongs to no key and is ignored; collecting
        // stays off, so on_chars and on_end skip it too.
        if (ctx->current == ctx->store->root)
            return;
        const char *encoding = nullptr;
        for (int i = 0; attrs[i] != nullptr; i += 2)
            if (strcmp(attrs[i], "encoding") == 0)
                encoding = attrs[i + 1];
        // Collecting starts afresh with each keydata element, so when a key has several of them
        // the last one sets its value.
        ctx->collecting = true;
        ctx->text.clear();
        // Strings that XML cannot carry as text are written in Base64 too.
        ctx->collect_base64 = (ctx->current->flags & XMLNODE_FLAG_BLOB) ||
                              (encoding != nullptr && strcmp(encoding, kBase64Encoding) == 0);
        return;
    }
    if (strcmp(el, "key") != 0)
        return;
    const char *name = nullptr, *encoding = nullptr, *link = nullptr, *size = nullptr;
    const char *needed = nullptr, *subkeys = nullptr;
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        if (strcmp(attrs[i], "name") == 0)
            name = attrs[i + 1];
        else if (strcmp(attrs[i], "encoding") == 0)
            encoding = attrs[i + 1];
        else if (strcmp(attrs[i], "link") == 0)
            link = attrs[i + 1];
        else if (strcmp(attrs[i], "size") == 0)
            size = attrs[i + 1];
        else if (strcmp(attrs[i], XMLNODE_MARK_NEEDED) == 0)
            needed = attrs[i + 1];
        else if (strcmp(attrs[i], XMLNODE_MARK_SUBKEYS) == 0)
            subkeys = attrs[i + 1];
    }
    if (name == nullptr || encoding == nullptr) {
        stop(ctx, VT_("Missing required attribute(s) in element 'key' on line %d"), line_of(ctx));
        return;
    }
    // The children of a linked key come from its target alone. Keys written inside it here would
    // be mixed with those grafted on at its end.
    if (ctx->current->link != nullptr) {
        stop(ctx, "%s", VT_("Link nodes cannot have any child nodes"));
        return;
    }
    xmlnode *node = nullptr;
    int rc;
    if (strcmp(encoding, kTextEncoding) == 0) {
        // A name the parent already has gives back the existing child with its value reset. A key
        // that appears twice in a file is thus merged: the later value wins and the children of
        // both end up under one node.
        rc = xmlnode_add_child_alloc_string(ctx->current, name, "", &node);
    } else if (strcmp(encoding, kBase64Encoding) == 0) {
        if (size == nullptr) {
            stop(ctx, VT_("Missing required attribute 'size' in element 'key' on line %d"), line_of(ctx));
            return;
        }
        // Created empty but flagged as a blob; on_start and on_end read this flag when the keydata
        // element arrives and decode the text accordingly. Only the presence of the size attribute
        // matters here, as the length comes from the decoded data.
        rc = xmlnode_add_child_alloc_blob(ctx->current, name, nullptr, 0, &node);
    } else {
        stop(ctx, VT_("Invalid value for attribute 'encoding' on line %d"), line_of(ctx));
        return;
    }
    if (rc != 0) {
        char err[1024];
        stop(ctx, "%s", xse_errstr(ctx->store, rc, err, sizeof err));
        return;
    }
    ctx->current = node;
    // An absent attribute is passed as null, which clears the mark. That matters when a repeated
    // key is merged into a node that already has one.
    if (xmlnode_set_mark(node, XMLNODE_MARK_NEEDED, needed) != 0 ||
        xmlnode_set_mark(node, XMLNODE_MARK_SUBKEYS, subkeys) != 0) {
        stop(ctx, "%s", VT_("Insufficient free system resources to complete the requested operation"));
        return;
    }
    if (link != nullptr) {
        if (!load_link(ctx, link))
            return;
        // The link is recorded only once its target has loaded. From here on the node counts as
        // linked: on_start refuses child keys in it, and on_end grafts the loaded store onto it.
        char *copy = strdup(link);
        if (copy == nullptr) {
            stop(ctx, "%s", VT_("Insufficient free system resources to complete the requested operation"));
            return;
        }
        free(node->link);
        node->link = copy;
    }
}

void on_end(void *user, const XML_Char *el)
{
    auto *ctx = static_cast<ParseContext *>(user);
    if (strcmp(el, "keydata") == 0) {
        if (!ctx->collecting)
            return;
        ctx->collecting = false;
        xmlnode *node = ctx->current;
        // The key's own encoding decides the type of the value, the keydata encoding only how it
        // is written. A Base64 keydata inside a text key therefore still ends up as a string.
        bool blob = node->flags & XMLNODE_FLAG_BLOB;
        int rc;
        if (!ctx->collect_base64) {
            rc = xmlnode_set_string(node, ctx->text.c_str());
        } else {
            b64_decoder dec{ctx->text.data(), static_cast<uint32_t>(ctx->text.size())};
            unsigned char *bytes = nullptr;
            uint32_t count = 0;
            // The decoder counts in 32 bits, so a longer text is refused before the decoder runs.
            // On success the node takes over the decoded buffer, which is why nothing is freed
            // here.
            rc = ctx->text.size() > UINT32_MAX - 1 ? XS_EBASE64 : b64_decoder_finish(&dec, &bytes, &count);
            if (rc == 0)
                rc = blob ? xmlnode_set_blob_nc(node, bytes, count)
                          : xmlnode_set_string_nc(node, reinterpret_cast<char *>(bytes));
        }
        if (rc != 0) {
            char err[1024];
            stop(ctx, "%s", xse_errstr(ctx->store, rc, err, sizeof err));
        }
        return;
    }
    if (strcmp(el, "key") != 0)
        return;
    xmlnode *node = ctx->current;
    if (node->link != nullptr && ctx->link_store) {
        xmlnode *top = nullptr;
        // A settings file keeps its keys below one top key with an empty name. Only the children
        // of that key are moved, in their order: "a" below the top key of the target becomes "a"
        // directly below the linked key. The emptied store is then freed.
        if (xmlnode_find_child(ctx->link_store->root, "", &top) == 0) {
            xmlnode *child = nullptr;
            while (xmlnode_unlink_first_child(top, &child) == 0)
                xmlnode_add_child(node, child);
        }
        ctx->link_store.reset();
    }
    // The root has no parent, and current must never become null. Expat may still report the end
    // of an empty element after on_start has stopped the parse, possibly with current at the root.
    if (node->parent != nullptr)
        ctx->current = node->parent;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void on_chars(void *user, const XML_Char *s, int len)
{
    auto *ctx = static_cast<ParseContext *>(user);
    if (!ctx->collecting || len <= 0)
        return;
    // Expat may deliver one text in several pieces, so they are appended. Plain text is kept to
    // the last blank, because white space is part of a string value.
    if (!ctx->collect_base64) {
        ctx->text.append(s, static_cast<size_t>(len));
        return;
    }
    // Each piece is trimmed at both ends, which drops the line breaks and the indentation that
    // base64_lines puts around its lines. A piece of nothing but white space adds nothing.
    const char *b = s, *e = s + len;
    while (b < e && is_space(*b))
        ++b;
    while (e > b && is_space(e[-1]))
        --e;
    ctx->text.append(b, static_cast<size_t>(e - b));
}

// Parses the whole file behind fd into the store, from its beginning whatever the current offset.
// The descriptor stays open and belongs to the caller. With clear set, the old content goes only
// after the file has been read completely, so a read error leaves it in place; a parse error does
// not, and may leave part of the new tree.
int load_fd(xs_store *store, int fd, bool clear, Chain &chain)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return XS_ESYSTEM;
    for (const auto &id : chain.loading) {
        if (id.dev == st.st_dev && id.ino == st.st_ino) {
            set_message(store, "%s", VT_("link cycle: a settings file links to itself"));
            return XS_ECONTENT;
        }
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) != 0)
        return XS_ESYSTEM;
    if (size > kMaxFileSize) {
        errno = EFBIG;
        return XS_ESYSTEM;
    }
    std::string buf(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of zero bytes means that the file became shorter than the size just measured.
        // read() sets no errno for that, so EIO is filled in.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return XS_ESYSTEM;
        }
        got += static_cast<size_t>(n);
    }
    if (clear)
        xs_clear(store);

    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return XS_ENOMEM;
    ParseContext ctx;
    ctx.store = store;
    ctx.parser = parser;
    ctx.chain = &chain;
    // Taken after the clear above, so that parsing starts from the root the store has now.
    ctx.current = store->root;
    XML_SetUserData(parser, &ctx);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_chars);
    // Listed just for the time of its own parse, during which load_link may come back here for the
    // files it links to. The entry must go on success and failure alike, as the chain is shared
    // with the outer files.
    chain.loading.push_back({st.st_dev, st.st_ino});
    // The document is passed in one call and marked as final, so an empty or truncated file is
    // reported as an error instead of waiting for more input.
    XML_Status status = XML_Parse(parser, buf.data(), static_cast<int>(buf.size()), XML_TRUE);
    chain.loading.pop_back();
    int rc = 0;
    if (status != XML_STATUS_OK) {
        if (ctx.stopped) {
            // The position has to be read before the parser is freed. For a failed link it is the
            // place of the link in this file, while the quoted text carries the message from the
            // linked one.
            snprintf(store->message, sizeof store->message, "At line %u, column %u: '%s'",
                     static_cast<unsigned>(XML_GetCurrentLineNumber(parser)),
                     static_cast<unsigned>(XML_GetCurrentColumnNumber(parser)), ctx.message);
            rc = XS_ECONTENT;
        } else {
            const XML_Error error = XML_GetErrorCode(parser);
            rc = error == XML_ERROR_NO_MEMORY ? XS_ENOMEM : XS_EXML;
            // Where the file stops being XML, for xs_load_error_text.
            snprintf(store->message, sizeof store->message, VT_("Error parsing XML at line %u, column %u: %s"),
                     static_cast<unsigned>(XML_GetCurrentLineNumber(parser)),
                     static_cast<unsigned>(XML_GetCurrentColumnNumber(parser)), XML_ErrorString(error));
        }
    }
    XML_ParserFree(parser);
    return rc;
}

// ---------------------------------------------------------------- saving

std::string tabs(int n)
{
    // The indentation stops growing at 127 tabs: depth 200 also gives 127. Otherwise a very deep
    // tree would spend most of its file on tabs.
    return std::string(static_cast<size_t>(n > 127 ? 127 : n), '\t');
}

// Escapes a name, link target or string value. In attributes white space is
// written as character references so that attribute normalisation keeps it;
// in element content only the carriage return needs one.
void escape(std::string &out, const char *s, size_t len, bool attribute)
{
    static constexpr vt::xml_form kContent{true, false, true, false};
    static constexpr vt::xml_form kAttribute{true, false, true, true};
    vt::append_xml_escaped(out, s, len, attribute ? kAttribute : kContent);
}

void base64_lines(std::string &out, const void *bytes, uint32_t count, int depth)
{
    b64_encoder enc;
    b64_encoder_init(&enc, bytes, count);
    while (enc.left > 0) {
        b64_encoder_next_line(&enc);
        out += tabs(depth);
        out += enc.line;
        out += '\n';
    }
}

// Declared early because saving is mutually recursive as loading is: save_store walks the tree,
// write_node meets a linked key, and save_link calls save_store for the target.
int save_store(xs_store *store, const char *path, Chain &chain);
int write_file(const char *path, const std::string &text);

struct SaveContext {
    xs_store *store;
    Chain *chain;
    std::string out;
    int rc = 0;
    // A linked file that could not be written: its keys keep their last
    // saved state there, and everything else is saved all the same.
    std::string link_failure;
};

const char kNotice[] = "<!--\n"
                       "PLEASE NOTE:\n"
                       "\tThis file will be periodically overwritten. Any modifications you\n"
                       "\tmake while it's corresponding managing service is running will be\n"
                       "\tlost.\n"
                       "\tYou are strongly encouraged to refrain from manually modifying this\n"
                       "\tfile. Use the specialized configuration tools provided instead.\n"
                       "-->\n";

// Saves the children of a linked key into its link target.
int save_link(SaveContext *ctx, xmlnode *node)
{
    xs_store *store = ctx->store;
    Chain &chain = *ctx->chain;
    std::vector<std::string> parts;
    if (!chain.dir_known || !xs_link_components(chain.dir, node->link, &parts)) {
        set_message(store, VT_("link target '%s' lies outside the settings folder"), node->link);
        return XS_ECONTENT;
    }
    std::string target = join(chain.dir, parts);
    for (const auto &p : chain.saving) {
        if (p == target) {
            set_message(store, VT_("link cycle: '%s' is already being written"), node->link);
            return XS_ECONTENT;
        }
    }
    // The list holds the files above this one and not yet the target, so the target would be the
    // 17th once 16 are listed.
    if (chain.saving.size() >= kMaxLinkDepth) {
        set_message(store, "%s", VT_("links nested too deeply"));
        return XS_ECONTENT;
    }
    if (chain.guard != nullptr) {
        const std::string refusal = chain.guard->refuse_write(parts);
        if (!refusal.empty()) {
            set_message(store, "%s", refusal.c_str());
            return XS_ECONTENT;
        }
    }
    // Checks beforehand that the folder exists and is reached without a symbolic link, which also
    // gives a clearer message than a failed write. A target with a single component lies in the
    // settings folder itself and needs no such check.
    if (parts.size() > 1) {
        vt::unique_fd dirfd(open_below(chain.dir, std::vector<std::string>(parts.begin(), parts.end() - 1), true));
        if (!dirfd) {
            set_message(store, VT_("cannot open the folder of link target '%s'"), node->link);
            return XS_ECONTENT;
        }
    }
    // The target gets the same shape as a main file, a root with one top key of empty name,
    // because on_end looks for that key when it loads the link. Failing here is harmless to the
    // tree, as no child has been moved yet.
    vt::xs_store_ptr sub(xs_alloc());
    xmlnode *top = nullptr;
    if (!sub || xmlnode_add_child_alloc_string(sub->root, "", "", &top) != 0)
        return XS_ENOMEM;
    // The children are moved, not copied, so the linked key is empty in memory while its file is
    // written.
    xmlnode *child = nullptr;
    while (xmlnode_unlink_first_child(node, &child) == 0)
        xmlnode_add_child(top, child);
    int rc = save_store(sub.get(), target.c_str(), chain);
    // The error text is made at once, before later calls can change errno.
    char err[1024];
    if (rc != 0)
        xse_errstr(sub.get(), rc, err, sizeof err);
    // Runs on failure as well: the children must return to their key, or they would be freed
    // together with the temporary store. Taking the first and appending it keeps their order.
    while (xmlnode_unlink_first_child(top, &child) == 0)
        xmlnode_add_child(node, child);
    if (rc != 0) {
        snprintf(store->message, sizeof store->message, "%.*s", static_cast<int>(sizeof store->message - 1), err);
        return XS_ECONTENT;
    }
    return 0;
}

// Called by xmlnode_recurse_tree_ex twice for each node it visits: with phase 1 before the
// children and with phase 0 after them. Depth 0 is the store's root, which is no key and becomes
// the document element. A result other than 0 ends the walk, and save_store then does not write
// the file.
int write_node(xmlnode *node, int phase, int depth, int *descend, void *user)
{
    auto *ctx = static_cast<SaveContext *>(user);
    std::string &out = ctx->out;
    if (depth == 0) {
        if (phase == 1) {
            out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<vtsettings version=\"1.0\">\n";
            out += kNotice;
        } else {
            out += "</vtsettings>\n";
        }
        return 0;
    }
    if (phase == 0) {
        out += tabs(depth) + "</key>\n";
        return 0;
    }
    // Unlike a value, a name has no Base64 form in the file, so a name that XML cannot carry makes
    // the save of this file fail.
    if (!vt_xml_text_ok(node->name, strlen(node->name), true)) {
        set_message(ctx->store, "%s", VT_("a key name holds characters that cannot be saved"));
        return XS_ECONTENT;
    }
    bool blob = node->flags & XMLNODE_FLAG_BLOB;
    // value_size includes the terminating zero byte: the string "abc" has value_size 4 and count
    // 3.
    uint32_t count = node->value_size - 1;
    bool text_ok = blob || vt_xml_text_ok(node->value, count, true);
    out += tabs(depth);
    out += blob ? "<key encoding=\"application/x-base64\" name=\"" : "<key encoding=\"text/plain\" name=\"";
    escape(out, node->name, strlen(node->name), true);
    out += '"';
    if (blob)
        out += " size=\"" + std::to_string(count) + "\"";
    if (node->link != nullptr) {
        out += " link=\"";
        escape(out, node->link, strlen(node->link), true);
        out += '"';
    }
    for (const char *mark : {XMLNODE_MARK_NEEDED, XMLNODE_MARK_SUBKEYS}) {
        const char *text = xmlnode_get_mark(node, mark);
        if (text == nullptr)
            continue;
        if (!vt_xml_text_ok(text, strlen(text), true)) {
            set_message(ctx->store, "%s", VT_("a key's mark holds characters that cannot be saved"));
            return XS_ECONTENT;
        }
        out += std::string(" ") + mark + "=\"";
        escape(out, text, strlen(text), true);
        out += '"';
    }
    out += ">\n";
    // A string that XML cannot carry keeps encoding "text/plain" on its key and gets the Base64
    // encoding on keydata alone. On loading, on_start sees from the one that it is a string and
    // from the other that it has to be decoded.
    if (blob || !text_ok) {
        out += tabs(depth + 1);
        out += blob ? "<keydata>\n" : "<keydata encoding=\"application/x-base64\">\n";
        base64_lines(out, node->value, count, depth + 2);
        out += tabs(depth + 1) + "</keydata>\n";
    } else {
        out += tabs(depth + 1) + "<keydata>";
        escape(out, node->value, count, false);
        out += "</keydata>\n";
    }
    // The walk must not enter a linked key: its children go into the target, and on_start would
    // refuse them inside this element.
    if (node->link != nullptr) {
        *descend = 0;
        // A failure here does not end the walk, so the other keys are still written. Only the
        // first one is kept, and save_store reports it at the end.
        if (save_link(ctx, node) != 0 && ctx->link_failure.empty())
            ctx->link_failure = std::string("'") + node->link + "': " + ctx->store->message;
    }
    return 0;
}

// Builds the whole text in memory and writes it last. Linked files are written during the walk, so
// before this one, and a walk that fails leaves the file at path as it was.
int save_store(xs_store *store, const char *path, Chain &chain)
{
    const char *slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
    if (dir.size() > 4095) {
        errno = ENAMETOOLONG;
        return XS_ESYSTEM;
    }
    chain.saving.emplace_back(path);
    SaveContext ctx;
    ctx.store = store;
    ctx.chain = &chain;
    int rc = xmlnode_recurse_tree_ex(store->root, write_node, &ctx);
    chain.saving.pop_back();
    if (rc != 0)
        return rc;
    rc = write_file(path, ctx.out);
    // The file itself has been written by now. XS_ECONTENT tells the caller that a linked file was
    // not, and the message names the link.
    if (rc == 0 && !ctx.link_failure.empty()) {
        set_message(store, "%s", ctx.link_failure.c_str());
        rc = XS_ECONTENT;
    }
    return rc;
}

// Writes a settings file through a temporary file in its folder.
int write_file(const char *path, const std::string &text)
{
    return vt::replace_file(path, text.data(), text.size(), 0600, ".vtregd_tmp_XXXXXX") ? 0 : XS_ESYSTEM;
}

// Keeps the folder and the bare file name in the store, where xs_check_link_target later reads
// them. When memory runs out the previous value stays, which is why each copy is made before the
// old string is freed.
void remember_file(xs_store *store, const std::string &dir, const char *path)
{
    char *copy = strdup(dir.c_str());
    if (copy != nullptr) {
        free(store->dir);
        store->dir = copy;
    }
    const char *slash = strrchr(path, '/');
    char *name = strdup(slash != nullptr ? slash + 1 : path);
    if (name != nullptr) {
        free(store->file);
        store->file = name;
    }
}

// True when the file begins (after the declaration, comments and blanks)
// with the settings document's own element.
bool looks_like_settings(int fd)
{
    char head[4096];
    // pread leaves the file offset alone. One byte is kept free for the terminator that the string
    // functions below need.
    ssize_t n = pread(fd, head, sizeof head - 1, 0);
    if (n <= 0)
        return false;
    head[n] = '\0';
    const char *p = head;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        if (strncmp(p, "<?", 2) == 0 || strncmp(p, "<!--", 4) == 0) {
            // A declaration or comment that does not end within the 4095 bytes read counts as no
            // settings file. The skip is 2 characters for "?>" and 3 for "-->".
            const char *end = strstr(p, p[1] == '?' ? "?>" : "-->");
            if (end == nullptr)
                return false;
            p = end + (p[1] == '?' ? 2 : 3);
            continue;
        }
        // The character after the name must end it, so "<vtsettings version=" is accepted and
        // "<vtsettings2>" is not.
        return strncmp(p, "<vtsettings", 11) == 0 &&
               (p[11] == ' ' || p[11] == '>' || p[11] == '\t' || p[11] == '\r' || p[11] == '\n');
    }
    return false;
}

int save_file(xs_store *store, const char *path, const xs_link_guard *guard)
{
    Chain chain;
    chain.dir = xs_dir_of(path);
    chain.dir_known = true;
    chain.guard = guard;
    int rc = save_store(store, path, chain);
    // XS_ECONTENT is included because it is also the result when the main file was written and
    // only a linked one failed.
    if (rc == 0 || rc == XS_ECONTENT)
        remember_file(store, chain.dir, path);
    return rc;
}

// The content comes from fd; path only tells which folder links are resolved in and which names
// the store remembers. It may be null, and then a file without links still loads.
int load_file(xs_store *store, int fd, int clear, const char *path, const xs_link_guard *guard)
{
    Chain chain;
    chain.guard = guard;
    if (path != nullptr) {
        chain.dir = xs_dir_of(path);
        chain.dir_known = true;
        remember_file(store, chain.dir, path);
    }
    return load_fd(store, fd, clear != 0, chain);
}

} // namespace

extern "C" {

int xs_save_to_file(xs_store *store, const char *path)
{
    return save_file(store, path, nullptr);
}

int xs_load_from_fd(xs_store *store, int fd, int clear, const char *path)
{
    return load_file(store, fd, clear, path, nullptr);
}

int xs_load_from_file(xs_store *store, const char *path, int clear)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return XS_ESYSTEM;
    // Unlike a link target, the main file may be reached through a symbolic link. The descriptor
    // is closed on return, once load_fd has read everything.
    vt::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return XS_ESYSTEM;
    return xs_load_from_fd(store, fd.get(), clear, path);
}

} // extern "C"

// The guard is used only during the call: the Chain that points to it lives on the stack of
// load_file.
int xs_load_guarded(xs_store *store, int fd, int clear, const char *path, const xs_link_guard &guard)
{
    return load_file(store, fd, clear, path, &guard);
}

int xs_save_guarded(xs_store *store, const char *path, const xs_link_guard &guard)
{
    return save_file(store, path, &guard);
}

// Checks a link target before it is set on a key: 0 when it may be used, XS_EBADNAME with a
// message in the store otherwise. parts are the components of the target below the settings folder
// and must not be empty.
int xs_check_link_target(xs_store *store, const char *target, const std::vector<std::string> &parts)
{
    const std::string dir = store->dir != nullptr ? store->dir : "";
    const std::string &name = parts.back();
    // At least one character must stand before the suffix: "a.xml" passes, ".xml" does not. The
    // comparison is case-sensitive.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".xml") != 0) {
        set_message(store, VT_("link target '%s' is not a settings file (*.xml)"), target);
        return XS_EBADNAME;
    }
    // Only a target of one component lies in the settings folder itself; "sub/main.xml" is a
    // different file even when the main file is called main.xml.
    if (parts.size() == 1 && store->file != nullptr && name == store->file) {
        set_message(store, VT_("link target '%s' is the settings file itself"), target);
        return XS_EBADNAME;
    }
    vt::unique_fd folder(open_below(dir, std::vector<std::string>(parts.begin(), parts.end() - 1), true));
    if (!folder) {
        set_message(store, VT_("the folder of link target '%s' does not exist"), target);
        return XS_EBADNAME;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO, which
    // the S_ISREG test below then refuses. A symbolic link fails to open with an error other than
    // ENOENT and is refused there as well.
    int fd = openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return 0; // a new settings file
    vt::unique_fd file(fd);
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !looks_like_settings(file.get())) {
        set_message(store, VT_("link target '%s' exists and is not a settings file"), target);
        return XS_EBADNAME;
    }
    return 0;
}
