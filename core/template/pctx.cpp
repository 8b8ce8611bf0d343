// The template engine. A parsed template is a tree of elements pointing into
// the caller's text; variables form a tree of named strings and arrays whose
// children stay sorted by name (case-insensitively), so that repeated blocks
// walk them in that order.
#include <vtux/pctx.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Limits one component of a path, while kPathMax limits the whole dotted reference. New names
// above 50 characters are refused, and comparisons look no further than that.
constexpr size_t kNameMax = 50;
constexpr size_t kPathMax = 500;
constexpr const char *kUnknownDefault = "[ unknown parser token ]";
// Dot and colon are in this set, so a reference without braces can have neither a path nor an
// attribute: "$a.b" is the variable "a" followed by the literal ".b".
constexpr const char *kUnbracedEnds = "\t\n\r \"'!@#$%^&*()-=+{}[]\\|:;,./<>?`~";
constexpr const char *kKeywordEnds = ". \n\t\r:}$";
// The dot and colon have to be barred from names because they separate path components and
// attributes.
constexpr const char *kBadNameChars = "~`!@#$%^&*()-+=[{}]:;\"'?/.>,<\t\n\r ";

enum var_type { VAR_NONE = 0, VAR_STRING = 1, VAR_ARRAY = 2 };

// The text is a view, not a copy, so the caller's template must stay alive and unchanged until
// another one is assigned or the context is destroyed. Children are owned. The parent pointer is
// only for climbing back during parsing and is null at the top level.
struct element {
    int kind = PCTX_LITERAL;
    std::string_view text;
    element *parent = nullptr;
    std::vector<std::unique_ptr<element>> children;
};

// The type tells which part counts: text for a string, children for an array. The index is written
// by repeat() during a run, starts at 1, and is 0 for a variable no block has visited. The parent
// is not owned and is null for the root.
struct variable {
    std::string name;
    int type = VAR_NONE;
    std::string text;
    std::vector<std::unique_ptr<variable>> children;
    int index = 0;
    variable *parent = nullptr;
};

// The single order used for both searching and inserting, so the two always agree. Case is ignored
// and a name that is the beginning of another sorts first: "ab" against "ABC" is equal over 2
// characters, then 2 < 3 gives -1.
int name_compare(std::string_view a, std::string_view b)
{
    size_t n = std::min({a.size(), b.size(), kNameMax});
    // An empty view may carry a null pointer, which must not reach strncasecmp.
    int c = n == 0 ? 0 : strncasecmp(a.data(), b.data(), n);
    if (c != 0)
        return c;
    size_t la = std::min(a.size(), kNameMax), lb = std::min(b.size(), kNameMax);
    return la < lb ? -1 : la > lb;
}

// Binary search, which relies on add_child() keeping the children sorted. Null nodes and nodes
// that are no array have no children to find, so a path leading through a string ends as unknown.
variable *find_child(variable *node, std::string_view name)
{
    if (node == nullptr || node->type != VAR_ARRAY)
        return nullptr;
    auto &kids = node->children;
    auto it = std::lower_bound(kids.begin(), kids.end(), name,
                               [](const std::unique_ptr<variable> &v, std::string_view n) {
                                   return name_compare(v->name, n) < 0;
                               });
    return it != kids.end() && name_compare((*it)->name, name) == 0 ? it->get() : nullptr;
}

// The lengths are compared first because a view has no terminator to stop at.
bool iequals(std::string_view a, const char *b)
{
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

bool istarts(std::string_view a, const char *b)
{
    size_t n = strlen(b);
    return a.size() >= n && strncasecmp(a.data(), b, n) == 0;
}

// Applied only when a variable is created. The leading underscore is kept for "_global", "_item"
// and "_parent", and the block keywords are refused as names.
bool valid_name(std::string_view name)
{
    if (name.empty() || name.size() > kNameMax || name[0] == '_')
        return false;
    for (const char *kw : {"begin", "end", "ifset", "endifset"})
        if (iequals(name, kw))
            return false;
    // find_first_of() takes the set as a C string and so cannot look for a null character, which
    // needs its own search.
    return name.find_first_of(kBadNameChars) == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

// The unknown text is kept as the caller's pointer, not copied, so it has to outlive the context.
struct pctx {
    variable root;
    std::vector<std::unique_ptr<element>> top;
    int parse_mode = 0;
    int error_mode = 0;
    const char *unknown = kUnknownDefault;
};

namespace {

// ---- parsing

struct token {
    int kind = PCTX_LITERAL;
    std::string_view text; // what the element keeps
    size_t consumed = 0;
    int error = 0;          // 1102, 1113: malformed keyword
    size_t skip_on_error = 0;
};

// Reads one token from the front of s, which must not be empty. Whether a token succeeds or fails,
// it moves at least one character on, and this is what ends the loop in parse().
token next_token(std::string_view s)
{
    token t;
    if (s[0] != '$') {
        size_t end = s.find('$');
        t.consumed = end == std::string_view::npos ? s.size() : end;
        t.text = s.substr(0, t.consumed);
        return t;
    }
    if (s.size() == 1) { // a lone "$" at the end stays literal
        t.text = s;
        t.consumed = 1;
        return t;
    }
    bool braced = s[1] == '{';
    size_t start = braced ? 2 : 1;
    size_t close = braced ? s.find('}', start) : std::string_view::npos;
    if (braced && close == std::string_view::npos) { // no closing brace: the rest is literal
        t.text = s;
        t.consumed = s.size();
        return t;
    }
    std::string_view body = braced ? s.substr(start, close - start) : s.substr(start);
    size_t after = braced ? close + 1 : 0;
    // Both "$$" and "${$}" produce one dollar sign. In braces, whatever follows the second "$" up
    // to the closing brace is dropped.
    if (!body.empty() && body[0] == '$') {
        t.kind = PCTX_DOLLAR;
        t.text = s.substr(start, 1);
        t.consumed = braced ? after : 2;
        return t;
    }
    // For "${begin:list}" the word is "begin" and the rest is ":list".
    size_t word_end = body.find_first_of(kKeywordEnds);
    std::string_view word = body.substr(0, word_end == std::string_view::npos ? body.size() : word_end);
    std::string_view rest = body.substr(word.size());
    auto keyword = [&](int kind) {
        t.kind = kind;
        t.consumed = braced ? after : start + word.size();
        return t;
    };
    // Handles keywords that take a name after a colon. The name is accepted only inside braces and
    // must not be empty. Without a colon, "begin" is still valid with empty text, while "ifset" is
    // an error.
    auto named = [&](int kind, int error, bool optional) {
        t.kind = kind;
        if (!rest.empty() && rest[0] == ':') {
            if (!braced || rest.size() == 1) {
                // For "$begin:x" the skip is 1 + 5 + 1 = 7 characters, so "x" is then read as
                // ordinary text. For "${begin:}" the whole braced part is skipped.
                t.error = error;
                // A malformed "ifset" leaves the text after "$" as literal text.
                t.skip_on_error = error == PCTX_EIFSET_NONAME ? 1 : braced ? after : start + word.size() + 1;
                return t;
            }
            t.text = rest.substr(1);
            t.consumed = after;
            return t;
        }
        if (!optional) {
            t.error = error;
            t.skip_on_error = 1; // the text after "$" is read as literal text
            return t;
        }
        t.consumed = braced ? after : start + word.size();
        return t;
    };
    if (iequals(word, "begin"))
        return named(PCTX_BEGIN, PCTX_EBEGIN_NONAME, true);
    if (istarts(word, "endifset"))
        return keyword(PCTX_ENDIFSET);
    if (iequals(word, "end"))
        return keyword(PCTX_END);
    // Must come before the "ifset" test, which matches on the beginning of the word and would take
    // "ifsetelse" too.
    if (istarts(word, "ifsetelse"))
        return keyword(PCTX_IFSETELSE);
    if (istarts(word, "ifset")) {
        if (!iequals(word, "ifset")) {
            t.error = PCTX_EIFSET_NONAME;
            t.skip_on_error = 1;
            return t;
        }
        return named(PCTX_IFSET, PCTX_EIFSET_NONAME, false);
    }
    t.kind = PCTX_VAR;
    if (braced) {
        t.text = body;
        t.consumed = after;
    } else {
        // The search starts at the second character, so the first always belongs to the name and
        // the name is never empty. "$name, hi" gives "name" and consumes 5 characters.
        size_t end = body.size() <= 1 ? body.size() : body.find_first_of(kUnbracedEnds, 1);
        if (end == std::string_view::npos)
            end = body.size();
        t.text = body.substr(0, end);
        t.consumed = start + end;
    }
    return t;
}

// Builds the tree in one pass, with `current` as the open block that receives new elements. Strict
// mode stops at the first error. Otherwise a faulty token is dropped or turned into literal text,
// except for an else without a block, which fails in both modes. Blocks still open at the end of
// the text are accepted.
int parse(pctx *c, const char *text)
{
    std::string_view s(text);
    bool strict = c->parse_mode != 0;
    element *current = nullptr; // null: the top level
    element *opened = nullptr;   // most recently opened block
    auto append = [&](std::unique_ptr<element> e) -> element * {
        e->parent = current;
        element *raw = e.get();
        (current != nullptr ? current->children : c->top).push_back(std::move(e));
        return raw;
    };
    while (!s.empty()) {
        token t = next_token(s);
        if (t.error != 0) {
            if (strict)
                return t.error;
            s.remove_prefix(t.skip_on_error);
            // A skip of 1 passes only the "$". The text behind it is taken as a literal here,
            // without going through next_token() again: "${ifset}" prints "{ifset}".
            if (t.skip_on_error == 1) { // the rest after "$" up to the next "$" is literal
                size_t end = s.find('$');
                size_t n = end == std::string_view::npos ? s.size() : end;
                auto e = std::make_unique<element>();
                e->text = s.substr(0, n);
                if (n > 0)
                    append(std::move(e));
                s.remove_prefix(n);
            }
            continue;
        }
        s.remove_prefix(t.consumed);
        auto e = std::make_unique<element>();
        e->kind = t.kind;
        e->text = t.text;
        switch (t.kind) {
        case PCTX_LITERAL:
        case PCTX_DOLLAR:
            if (!t.text.empty())
                append(std::move(e));
            break;
        case PCTX_VAR:
            // Reached by "${}".
            if (t.text.empty()) {
                if (strict)
                    return PCTX_EEMPTY_NAME;
                break;
            }
            if (t.text.size() > kPathMax) {
                if (strict)
                    return PCTX_ETOOLONG;
                break;
            }
            append(std::move(e));
            break;
        case PCTX_BEGIN:
        case PCTX_IFSET:
            if (t.text.size() > kPathMax) {
                if (strict)
                    return PCTX_ETOOLONG;
                break;
            }
            // From here on new elements become children of this block, until a closing keyword
            // moves `current` back to its parent.
            current = append(std::move(e));
            opened = current;
            break;
        case PCTX_IFSETELSE:
            if (opened == nullptr || current == nullptr)
                return PCTX_EIFSETELSE;
            // The else part becomes a sibling of the block before it, not a child, and carries the
            // same name. expand() tests that name again with the opposite outcome, so the two
            // parts need no link between them.
            current = current->parent;
            e->text = opened->text;
            current = append(std::move(e));
            break;
        case PCTX_END:
        case PCTX_ENDIFSET:
            if (current == nullptr) {
                if (strict)
                    return t.kind == PCTX_END ? PCTX_EEND_NOBLOCK : PCTX_EENDIFSET_NOBLOCK;
                break;
            }
            // Either closing keyword ends the innermost open block, whatever kind that block is.
            current = current->parent;
            if (t.kind == PCTX_ENDIFSET)
                opened = nullptr;
            break;
        }
    }
    return PCTX_OK;
}

// ---- resolving references

// Resolves a path from `scope`; `attribute` receives what follows ":" in the
// last component (when asked for).
int resolve(pctx *c, variable *scope, std::string_view ref, variable **out, std::string_view *attribute)
{
    if (ref.size() > kPathMax)
        return PCTX_ETOOLONG;
    // The walk starts at the scope, and a plain name is looked up only among the children of the
    // node reached so far. Outer levels are not searched, and a template has to name them with
    // "_parent" or "_global". From a row, "_parent.title:name" climbs to the array, finds "title"
    // there and returns "name" as the attribute.
    variable *node = scope;
    for (;;) {
        size_t dot = ref.find('.');
        std::string_view comp = ref.substr(0, dot);
        bool last = dot == std::string_view::npos;
        if (last) {
            // Only the last component can carry an attribute. If the caller passes no place for
            // it, the part after the colon is cut off and ignored.
            size_t colon = comp.find(':');
            if (attribute != nullptr)
                *attribute = colon == std::string_view::npos ? std::string_view() : comp.substr(colon + 1);
            comp = comp.substr(0, colon);
        }
        if (iequals(comp, "_global"))
            node = &c->root;
        else if (iequals(comp, "_item"))
            node = scope;
        else if (iequals(comp, "_parent"))
            node = node->parent;
        else
            node = find_child(node, comp);
        // Covers both a missing name and "_parent" applied to the root. The check comes before the
        // next round because that round may read node->parent.
        if (node == nullptr)
            return PCTX_EUNKNOWN;
        if (last)
            break;
        ref.remove_prefix(dot + 1);
    }
    *out = node;
    return PCTX_OK;
}

// ---- expanding

struct output {
    // Receives everything a run produces. With a callback set nothing is collected, and a silent
    // run walks the whole template but discards the text.
    std::string collected;
    pctx_output_callback callback = nullptr;
    void *argument = nullptr;
    bool silent = false;
    // The fourth value tells the callback where the text came from: the element kind for literals
    // and dollar signs, the address of the element for all else.
    int put(const char *text, size_t length, uintptr_t fourth)
    {
        if (silent || length == 0)
            return 0;
        // A non-zero answer becomes PCTX_ECALLBACK, which the callers in this file turn back into
        // 0. The callback therefore cannot end a run, and later text is still delivered to it.
        if (callback != nullptr)
            return callback(text, static_cast<int>(length), argument, fourth) != 0 ? PCTX_ECALLBACK : 0;
        collected.append(text, length);
        return 0;
    }
};

// Declared ahead because blocks recurse: expand_list() calls expand(), which calls repeat(), which
// calls expand_list() again.
int expand_list(pctx *c, const std::vector<std::unique_ptr<element>> &list, variable *scope, output &out);

// Expands the block once for each child, in name order, with that child as the new scope. An empty
// array prints nothing.
int repeat(pctx *c, const element *e, variable *array, output &out)
{
    int i = 0;
    for (auto &child : array->children) {
        // Set before the expansion so that the block can print it. As it is stored on the
        // variable, a nested block can still read the outer position through
        // "${_parent._parent:index}".
        child->index = ++i;
        int rc = expand_list(c, e->children, child.get(), out);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The error of an element: mode 2 ends the run with it.
int element_error(pctx *c, int error, const char *text, const element *e, output &out)
{
    if (c->error_mode == 2)
        return error;
    // Mode 1 puts the text in place of the element and goes on. Values other than 1 and 2 leave
    // the element out without a trace.
    if (c->error_mode == 1 && text != nullptr) {
        int rc = out.put(text, strlen(text), reinterpret_cast<uintptr_t>(e));
        return rc == PCTX_ECALLBACK ? 0 : rc;
    }
    return 0;
}

int expand_var(pctx *c, const element *e, variable *scope, output &out)
{
    variable *node = nullptr;
    std::string_view attribute;
    int rc = resolve(c, scope, e->text, &node, &attribute);
    if (rc != 0)
        return element_error(c, rc, c->unknown, e, out);
    std::string value;
    // An array used as plain text prints a marker. The root before any variable is set has neither
    // type nor text, so it prints nothing.
    if (attribute.empty()) {
        value = node->type == VAR_ARRAY ? std::string("[ array ]") : node->text;
    } else if (iequals(attribute, "type")) {
        value = node->type == VAR_STRING ? "STRING" : node->type == VAR_ARRAY ? "ARRAY" : "UNKNOWN";
    } else if (iequals(attribute, "name")) {
        value = node->name;
    } else if (iequals(attribute, "count")) {
        // A string counts as 0, not 1.
        value = std::to_string(node->type == VAR_ARRAY ? node->children.size() : 0);
    } else if (iequals(attribute, "index")) {
        value = std::to_string(node->index);
    } else {
        return element_error(c, PCTX_EBAD_ATTRIBUTE, c->unknown, e, out);
    }
    rc = out.put(value.data(), value.size(), reinterpret_cast<uintptr_t>(e));
    return rc == PCTX_ECALLBACK ? 0 : rc;
}

int expand(pctx *c, const element *e, variable *scope, output &out)
{
    switch (e->kind) {
    case PCTX_LITERAL:
    case PCTX_DOLLAR: {
        int rc = out.put(e->text.data(), e->text.size(), static_cast<uintptr_t>(e->kind));
        return rc == PCTX_ECALLBACK ? 0 : rc;
    }
    case PCTX_VAR:
        return expand_var(c, e, scope, out);
    case PCTX_BEGIN: {
        // A block without a name repeats over the first array among the children of the scope.
        // Children are sorted, so with "rows" and "cols" present it takes "cols", in whatever
        // order they were set.
        if (e->text.empty()) {
            variable *array = nullptr;
            if (scope->type == VAR_ARRAY)
                for (auto &child : scope->children)
                    if (child->type == VAR_ARRAY) {
                        array = child.get();
                        break;
                    }
            // The error passed is 0, so mode 2 does not end the run here and prints nothing
            // either.
            if (array == nullptr)
                return element_error(c, 0, "[ unknown control var ]", e, out);
            return repeat(c, e, array, out);
        }
        variable *node = nullptr;
        int rc = resolve(c, scope, e->text, &node, nullptr);
        if (rc != 0)
            return element_error(c, rc, "[ unknown control var ]", e, out);
        // This marker is written in every error mode, unlike the texts that go through
        // element_error().
        if (node->type != VAR_ARRAY) {
            const char *text = "[ control var not array ]";
            rc = out.put(text, strlen(text), reinterpret_cast<uintptr_t>(e));
            return rc == PCTX_ECALLBACK ? 0 : rc;
        }
        return repeat(c, e, node, out);
    }
    case PCTX_IFSET:
    case PCTX_IFSETELSE: {
        variable *node = nullptr;
        // Any failure to resolve counts as not set, and an over-long path is no exception. A
        // variable holding an empty string does exist.
        bool exists = resolve(c, scope, e->text, &node, nullptr) == 0;
        // One comparison serves both kinds: the ifset part is expanded if the name exists, the
        // else part if it does not.
        if (exists == (e->kind == PCTX_IFSET))
            return expand_list(c, e->children, scope, out);
        return 0;
    }
    }
    return 0;
}

int expand_list(pctx *c, const std::vector<std::unique_ptr<element>> &list, variable *scope, output &out)
{
    for (auto &e : list) {
        int rc = expand(c, e.get(), scope, out);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- variables

void make_string(variable *node, const char *text)
{
    // Turning an array into a string discards its whole subtree.
    node->children.clear();
    node->type = VAR_STRING;
    node->text = text != nullptr ? text : "";
}

// Inserts at the sorted place. It does not look for duplicates, so callers have to try
// find_child() first. A string that receives a child becomes an array and loses its text: after
// "a" is set, setting "a.b" removes the value of "a".
variable *add_child(variable *node, std::string_view name)
{
    auto child = std::make_unique<variable>();
    child->name = std::string(name);
    child->parent = node;
    if (node->type != VAR_ARRAY) {
        node->text.clear();
        node->type = VAR_ARRAY;
    }
    auto &kids = node->children;
    auto it = std::upper_bound(kids.begin(), kids.end(), name,
                               [](std::string_view n, const std::unique_ptr<variable> &v) {
                                   return name_compare(n, v->name) < 0;
                               });
    return kids.insert(it, std::move(child))->get();
}

// ---- dumps

const char *kind_name(int kind)
{
    // Indexed by the element kind, so the order must match the numeric values of the PCTX_
    // constants.
    static const char *const names[] = {"LITERAL", "VAR", "BEGIN", "END", "DOLLAR", "IFSET", "IFSETELSE", "ENDIFSET"};
    return kind >= 0 && kind < 8 ? names[kind] : "UNKNOWN";
}

void dump_elements(const std::vector<std::unique_ptr<element>> &list, int depth)
{
    for (auto &e : list) {
        std::string shown;
        // Line breaks are shown as a marker so that each element stays on one line of the dump.
        for (char ch : e->text)
            shown += ch == '\n' ? std::string("[-nl-]") : std::string(1, ch);
        printf("%*s%s: (%d) '%s'\n", depth * 2, "", kind_name(e->kind), static_cast<int>(e->text.size()),
               shown.c_str());
        dump_elements(e->children, depth + 1);
    }
}

void dump_var(const variable &v, int depth)
{
    if (v.type == VAR_STRING) {
        printf("%*sstring '%s' = %s\n", depth * 3, "", v.name.c_str(), v.text.c_str());
    } else if (v.type == VAR_ARRAY) {
        printf("%*sarray '%s' [\n", depth * 3, "", v.name.c_str());
        for (auto &child : v.children)
            dump_var(*child, depth + 1);
        printf("%*s]\n", depth * 3, "");
    } else {
        printf("%*sunknown '%s'\n", depth * 3, "", v.name.c_str());
    }
}

// Keeps a failed allocation from leaving through the C interface as an exception. Text already
// handed to a callback by then is not taken back.
int run(pctx *c, output &out)
{
    try {
        c->root.index = 0;
        return expand_list(c, c->top, &c->root, out);
    } catch (const std::bad_alloc &) {
        return PCTX_ENOMEM;
    }
}

} // namespace

extern "C" {

int pctx_create(pctx **result, int parse_mode, int error_mode, const char *unknown_text)
{
    if (result == nullptr)
        return PCTX_ENOMEM;
    auto *c = new (std::nothrow) pctx;
    if (c == nullptr)
        return PCTX_ENOMEM;
    c->parse_mode = parse_mode;
    c->error_mode = error_mode;
    c->unknown = unknown_text != nullptr ? unknown_text : kUnknownDefault;
    *result = c;
    return PCTX_OK;
}

int pctx_destroy(pctx **context)
{
    if (context != nullptr) {
        // Deleting a null pointer does nothing, and the caller's pointer is cleared afterwards, so
        // a second call with the same variable is harmless.
        delete *context;
        *context = nullptr;
    }
    return PCTX_OK;
}

int pctx_assign_template(pctx *context, const char *text)
{
    if (context == nullptr)
        return PCTX_ENOMEM;
    // The previous template is dropped before the new one is parsed, so a failed parse leaves the
    // context with no template at all. The variables are untouched, and a null text simply clears.
    context->top.clear();
    if (text == nullptr)
        return PCTX_OK;
    try {
        int rc = parse(context, text);
        if (rc != 0)
            context->top.clear();
        return rc;
    } catch (const std::bad_alloc &) {
        context->top.clear();
        return PCTX_ENOMEM;
    }
}

// Creates what is missing on the way: "list.1.name" makes the arrays "list" and "1", then the
// string "name". If a later component is invalid, those already created stay.
int pctx_set_var(pctx *context, const char *name, const char *text)
{
    if (context == nullptr || name == nullptr)
        return PCTX_EBADNAME;
    std::string_view path(name);
    if (path.size() > kPathMax)
        return PCTX_ETOOLONG;
    try {
        variable *node = &context->root;
        for (;;) {
            size_t dot = path.find('.');
            std::string_view comp = path.substr(0, dot);
            // The lookup comes before the name check, so only components about to be created are
            // validated. Names such as "_global" are never found here and end as PCTX_EBADNAME.
            variable *child = find_child(node, comp);
            if (child == nullptr) {
                if (!valid_name(comp))
                    return PCTX_EBADNAME;
                child = add_child(node, comp);
                // Marks the inner component as an array at once, before it has any children.
                if (dot != std::string_view::npos)
                    child->type = VAR_ARRAY;
            }
            if (dot == std::string_view::npos) {
                make_string(child, text);
                return PCTX_OK;
            }
            node = child;
            path.remove_prefix(dot + 1);
        }
    } catch (const std::bad_alloc &) {
        return PCTX_ENOMEM;
    }
}

// Resets the root to its untyped state. The template stays assigned and can run again with new
// variables.
int pctx_clear_var_tree(pctx *context)
{
    if (context != nullptr) {
        context->root.children.clear();
        context->root.text.clear();
        context->root.type = VAR_NONE;
    }
    return PCTX_OK;
}

// The result is allocated with malloc() and belongs to the caller. On an error during the run or
// the allocation the caller's pointer is null, and the partial text is discarded.
int pctx_run_template(pctx *context, char **text, int *length, int silent)
{
    if (context == nullptr || text == nullptr)
        return PCTX_ENOMEM;
    *text = nullptr;
    output out;
    out.silent = silent != 0;
    int rc = run(context, out);
    if (rc != 0)
        return rc;
    size_t n = out.collected.size();
    char *buffer = static_cast<char *>(malloc(n + 1));
    if (buffer == nullptr)
        return PCTX_ENOMEM;
    memcpy(buffer, out.collected.data(), n);
    buffer[n] = '\0';
    *text = buffer;
    // An empty result reports a length of 1, although the buffer then holds only the terminator.
    if (length != nullptr)
        *length = n == 0 ? 1 : static_cast<int>(n);
    return PCTX_OK;
}

int pctx_run_template_with_callback(pctx *context, pctx_output_callback callback, void *argument)
{
    if (context == nullptr || callback == nullptr)
        return PCTX_OK;
    output out;
    out.callback = callback;
    out.argument = argument;
    // The result of the run is not passed on: the caller gets PCTX_OK even when an error ended the
    // run early.
    run(context, out);
    return PCTX_OK;
}

void pctx_dump_template(pctx *context)
{
    if (context != nullptr)
        dump_elements(context->top, 0);
}

void pctx_dump_vars(pctx *context)
{
    // The root is printed as well, with an empty name, and appears as unknown while no variable is
    // set.
    if (context != nullptr)
        dump_var(context->root, 0);
}

} // extern "C"
