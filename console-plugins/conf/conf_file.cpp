// The text settings file's reader and the written form of its entries (see
// conf_file.h for the line forms).
#include "console-plugins/conf/conf_file.h"
#include "core/encoding/base64.h"
#include "core/text/safe_path.h"

#include <vtux/gettext.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

// An empty text counts as no value, so "Name" and "Name =" read the same and are both written back
// as "Name". The test comes before the move, which may leave the argument empty.
conf_value conf_value::text(std::string bytes)
{
    conf_value v;
    v.present = !bytes.empty();
    v.bytes = std::move(bytes);
    return v;
}

// Unlike a text, an empty blob is a value: it is present and is written as "Name :blob =".
conf_value conf_value::binary(std::string bytes)
{
    conf_value v;
    v.present = true;
    v.blob = true;
    v.bytes = std::move(bytes);
    return v;
}

namespace {

// The characters of a name that a line carries as it is.
bool plain_name_char(unsigned char c)
{
    // strchr also finds the terminating zero of its string, so without the first test a NUL byte
    // would pass as a plain character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("@:*.-_", c) != nullptr);
}

} // namespace

namespace conf_text {

namespace {

// The text of `bytes` in `form`.
std::string encode(const std::string &bytes, const vt::base64_form &form)
{
    return vt::base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), form);
}

// Strict decoding: only the text the encoder writes in `form` (its
// alphabet, its padding, the unused bits of the last character zero), so
// that every value has exactly one encoding.
bool decode(const std::string &text, const vt::base64_form &form, std::string *bytes)
{
    vt::base64_rules rules;
    rules.form = form;
    rules.exact = true;
    // Room for the longest result, with or without padding: 7 characters give 7 / 4 * 3 + 2 = 5
    // bytes, just what 7 unpadded characters decode to.
    std::string out(text.size() / 4 * 3 + 2, '\0');
    long n = vt::base64_decode(text.data(), text.size(), reinterpret_cast<unsigned char *>(out.data()), rules);
    // On failure the caller's string is left as it was.
    if (n < 0)
        return false;
    out.resize(static_cast<size_t>(n));
    *bytes = std::move(out);
    return true;
}

} // namespace

bool registry_text_ok(const std::string &bytes)
{
    // NUL is looked for separately, because a zero byte is well-formed UTF-8.
    return bytes.find('\0') == std::string::npos && vt_utf8_valid(bytes.data(), bytes.size(), false);
}

std::string base64(const std::string &bytes)
{
    return encode(bytes, {});
}

bool unbase64(const std::string &text, std::string *bytes)
{
    return decode(text, {}, bytes);
}

std::string base64url(const std::string &bytes)
{
    return encode(bytes, vt::kBase64UrlForm);
}

bool unbase64url(const std::string &text, std::string *bytes)
{
    return decode(text, vt::kBase64UrlForm, bytes);
}

// The counterpart of the name handling in Parser::entry. A leading "%" can mark the encoded form
// because "%" itself is not a plain character. The name "a b" is written as "%YSBi", and "VTUX" is
// encoded although all its characters are plain.
std::string written_name(const std::string &name)
{
    bool plain = !name.empty() && name != "VTUX";
    for (unsigned char c : name)
        plain = plain && plain_name_char(c);
    if (plain)
        return name;
    std::string escaped = "%";
    escaped += base64url(name);
    return escaped;
}

} // namespace conf_text

namespace {

// A name as the index holds it: ASCII letters in upper case, every other
// byte as it is.
std::string name_key(const std::string &name)
{
    std::string key = name;
    for (char &c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return key;
}

} // namespace

conf_name_index::conf_name_index(const conf_list &list)
{
    by_name_.reserve(list.size());
    for (const auto &n : list)
        add(n.get());
}

// The index owns nothing; the nodes belong to the list. A pointer stays good when the list grows
// or is reordered, because the list holds each node by unique_ptr, but not once the node is
// removed.
conf_node *conf_name_index::find(const std::string &name) const
{
    auto it = by_name_.find(name_key(name));
    return it == by_name_.end() ? nullptr : it->second;
}

void conf_name_index::add(conf_node *node)
{
    // emplace keeps an entry that is already there, so the first of two nodes with one name stays
    // indexed and the second is reached through its twin pointer.
    by_name_.emplace(name_key(node->name), node);
}

void conf_name_index::replace(conf_node *node)
{
    // Assignment overwrites, so here the later node wins, unlike in add.
    by_name_[name_key(node->name)] = node;
}

namespace {

using namespace conf_text;

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The plain form keeps a text exactly: no control character, no outer
// blank, well-formed UTF-8, and no "{" where a block would open.
bool plain_value_ok(const std::string &v)
{
    if (v.empty())
        return true;
    if (v[0] == '{' || blank(v.front()) || blank(v.back()) || !vt_utf8_valid(v.data(), v.size()))
        return false;
    // Stricter than the reader, which accepts a tab inside a plain value: such a text is written
    // back in the :base64 form.
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Reads line by line and keeps the open blocks as a stack. stack_ and names_ have the same length,
// one more than blocks_, since the top level is a list without a block. They must be pushed and
// popped together, or entries land in the wrong list or miss their duplicates.
class Parser {
public:
    Parser(const char *text, size_t length, conf_list &tree, conf_parse_result *result)
        : text_(text), length_(length), result_(result)
    {
        stack_.push_back(&tree);
        // The index starts empty, so entries already in the tree would not be noticed as
        // duplicates.
        names_.emplace_back();
    }

    int run();

private:
    int fail(int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
    int entry(size_t start, size_t length, const char *b, const char *e);

    const char *text_;
    size_t length_;
    conf_parse_result *result_;
    int line_ = 0;
    std::vector<conf_list *> stack_;
    std::vector<conf_name_index> names_; // one for each list of stack_
    std::vector<conf_node *> blocks_;
};

// Cuts the message at 511 bytes, which a long option name can reach. It returns the code so that a
// caller can report and leave in one statement.
int Parser::fail(int code, const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    result_->code = code;
    result_->message = buf;
    return code;
}

int Parser::run()
{
    size_t pos = 0;
    while (pos < length_) {
        ++line_;
        const char *start = text_ + pos;
        const char *nl = static_cast<const char *>(memchr(start, '\n', length_ - pos));
        size_t len = nl ? size_t(nl - start) : length_ - pos;
        const char *b = start, *e = start + len;
        // Dropping the carriage return here lets files with CRLF line ends read like others.
        while (e > b && (e[-1] == '\r' || blank(e[-1])))
            --e;
        while (b < e && blank(*b))
            ++b;
        if (b < e && *b != '#') {
            result_->has_entries = true;
            int rc = entry(pos, len, b, e);
            if (rc != 0)
                return rc;
        }
        // After a last line without a newline this passes length_ by one, which the loop condition
        // allows for.
        pos += len + 1;
    }
    // A missing "}" does not fail the parse; the line that opened the innermost open block is
    // reported and the caller decides.
    if (!blocks_.empty())
        result_->unclosed_line = blocks_.back()->line_number;
    return 0;
}

// start and length give the whole line as it stands in the text, for the positions kept in the
// nodes; b and e bound the same line without outer blanks, and only that part is analysed.
int Parser::entry(size_t start, size_t length, const char *b, const char *e)
{
    const char *p = b;
    while (p < e && !blank(*p) && *p != '=')
        ++p;
    std::string raw(b, p);
    if (raw.empty())
        return fail(CONF_ESYNTAX, VT_("Syntax error at line %d, Option name expected."), line_);
    while (p < e && blank(*p))
        ++p;
    if (raw == "}") {
        if (blocks_.empty())
            return fail(CONF_ESYNTAX, VT_("Syntax error at line %d. Unmatch closing bracket."), line_);
        conf_node *block = blocks_.back();
        block->closing_start = start;
        block->closing_length = length;
        block->closed = true;
        blocks_.pop_back();
        stack_.pop_back();
        names_.pop_back();
        return 0;
    }
    // The forms only this reader knows: a marker before the "=".
    enum { plain, base64_text, blob } form = plain;
    // A marker is seen only after a blank, since ":" is also a plain name character: "a:blob = x"
    // defines the name "a:blob", "a :blob = eA==" a blob for "a".
    if (p < e && *p == ':') {
        const char *m = p;
        while (p < e && !blank(*p) && *p != '=')
            ++p;
        std::string marker(m, p);
        if (marker == ":base64")
            form = base64_text;
        else if (marker == ":blob")
            form = blob;
        else
            return fail(CONF_ESYNTAX, VT_("Syntax error at line %d. Invalid option definition, '=' expected."), line_);
        while (p < e && blank(*p))
            ++p;
        // A marker needs its "=", even for an empty blob.
        if (p == e)
            return fail(CONF_ESYNTAX, VT_("Syntax error at line %d. Invalid option definition, '=' expected."), line_);
    }
    if (p < e && *p != '=')
        return fail(CONF_ESYNTAX, VT_("Syntax error at line %d. Invalid option definition, '=' expected."), line_);
    bool has_equals = p < e;
    if (has_equals) {
        ++p;
        while (p < e && blank(*p))
            ++p;
    }
    std::string rest(p, e);

    std::string name;
    if (raw[0] == '%') {
        if (!unbase64url(raw.substr(1), &name))
            return fail(CONF_EINVALID, VT_("Invalid Base64 text in option name at line %d."), line_);
        // The decoded bytes can be anything, so the name is checked only now; the unencoded branch
        // gets by with its character test and the refusal of "." and "..".
        if (!vt::safe_path_component(name, vt::kRegistryName))
            return fail(CONF_EINVALID, VT_("Invalid option name at line %d."), line_);
    } else {
        for (unsigned char c : raw)
            if (!plain_name_char(c))
                return fail(CONF_EINVALID, VT_("Invalid charaters in option name at line %d."), line_);
        if (raw == "." || raw == "..")
            return fail(CONF_EINVALID, VT_("Invalid option name at line %d."), line_);
        name = raw;
    }

    bool opens = false;
    conf_value value;
    if (form == plain) {
        // Only a lone "{" opens a block. A text value that begins with "{" has to come in the
        // :base64 form, which is how print_value_line writes it.
        if (rest == "{") {
            opens = true;
        } else if (!rest.empty() && rest[0] == '{') {
            return fail(CONF_EINVALID, VT_("Syntax error at line %d. Unexpected token after open bracket."), line_);
        } else {
            for (unsigned char c : rest)
                if ((c < 0x20 && c != '\t') || c == 0x7F)
                    return fail(CONF_EINVALID, VT_("Invalid characters in the value at line %d."), line_);
            if (!registry_text_ok(rest))
                return fail(CONF_EINVALID, VT_("Invalid characters in the value at line %d."), line_);
            value = conf_value::text(rest);
        }
    } else {
        std::string bytes;
        if (!unbase64(rest, &bytes))
            return fail(CONF_EINVALID, VT_("Invalid Base64 text in the value at line %d."), line_);
        // Blobs skip the text check, as they may hold any bytes, NUL included.
        if (form == blob) {
            value = conf_value::binary(std::move(bytes));
        } else {
            if (!registry_text_ok(bytes))
                return fail(CONF_EINVALID, VT_("Invalid characters in the value at line %d."), line_);
            value = conf_value::text(std::move(bytes));
        }
    }

    conf_list &list = *stack_.back();
    conf_name_index &names = names_.back();
    // Either of two twins leads to both.
    conf_node *found = names.find(name);
    // A name may have one value line and one block, "a = 1" and "a = {", kept as two nodes that
    // are each other's twin. The index leads to the first of them, so both it and its twin are
    // tried.
    conf_node *block = found && found->is_block                        ? found
                       : found && found->twin && found->twin->is_block ? found->twin
                                                                       : nullptr;
    conf_node *vline = found && !found->is_block ? found : found && found->twin ? found->twin : nullptr;

    auto append = [&](conf_node *twin_of) {
        auto node = std::make_unique<conf_node>();
        node->name = name;
        node->escaped = raw[0] == '%';
        // Taken before the move, after which the unique_ptr here is empty.
        conf_node *raw_node = node.get();
        list.push_back(std::move(node));
        names.add(raw_node);
        if (twin_of != nullptr) {
            twin_of->twin = raw_node;
            raw_node->twin = twin_of;
        }
        return raw_node;
    };
    // Records this line as the entry's position. An entry whose position
    // moves to a later line moves to the end of its block, so that the
    // block's order stays the order of the text (the merged writer walks
    // the text with one cursor).
    auto place = [&](conf_node *n) {
        n->line_start = start;
        n->line_length = length;
        n->line_number = line_;
        // Mostly the entry just appended: look from the end.
        auto back = std::find_if(list.rbegin(), list.rend(), [&](const auto &p) { return p.get() == n; });
        // The base of a reverse iterator points one past its element, hence the step back.
        auto at = std::prev(back.base());
        // Moves one node to the end and keeps the order of the rest: placing a in [a, b, c] gives
        // [b, c, a].
        if (at + 1 != list.end())
            std::rotate(at, at + 1, list.end());
    };

    if (opens) {
        if (block != nullptr)
            return fail(CONF_EINVALID, VT_("Error at line %d. Redefinition of option '%s'."), line_, raw.c_str());
        if (int(blocks_.size()) >= kConfMaxNesting)
            return fail(CONF_EINVALID, VT_("Blocks nested too deeply at line %d."), line_);
        conf_node *n = vline != nullptr ? append(vline) : append(nullptr);
        place(n);
        n->is_block = true;
        blocks_.push_back(n);
        // The address holds while the block is open, because the node lies on the heap and does
        // not move when its list does.
        stack_.push_back(&n->children);
        names_.emplace_back();
        return 0;
    }
    if (value.present) {
        // Only a second value is an error. "a" followed by "a = 1" fills in the value of the node
        // that exists already.
        if (vline != nullptr && vline->value.present)
            return fail(CONF_EINVALID, VT_("Error at line %d. Redefinition of option '%s'."), line_, raw.c_str());
        conf_node *n = vline != nullptr ? vline : append(block);
        n->value = std::move(value);
        place(n);
        return 0;
    }
    // No value: the entry exists, and this line is its position.
    conf_node *n = vline != nullptr ? vline : append(block);
    place(n);
    return 0;
}

std::string indent(int depth)
{
    // From depth 25 on nothing is indented, so the padding stays at 96 blanks or less.
    return depth > 0 && depth < 25 ? std::string(size_t(depth) * 4, ' ') : std::string();
}

void print_value_line(std::string &out, const conf_node &node, const std::string &pad)
{
    out += pad;
    out += written_name(node.name);
    const conf_value &v = node.value;
    if (!v.present) {
        out += '\n';
        return;
    }
    if (v.blob)
        out += v.bytes.empty() ? " :blob =" : " :blob = " + base64(v.bytes);
    else if (plain_value_ok(v.bytes))
        out += " = " + v.bytes;
    else
        out += " :base64 = " + base64(v.bytes);
    out += '\n';
}

// Each line of the text gets its own "# ". A final "\n" adds no line, but "\n\n" at the end adds
// one empty comment line.
void print_comment(std::string &out, const char *text, const std::string &pad)
{
    const char *p = text;
    while (*p != '\0') {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? size_t(nl - p) : strlen(p);
        out += pad;
        out += "# ";
        out.append(p, len);
        out += '\n';
        p += len;
        if (*p == '\n')
            ++p;
    }
}

// Stops at the first path longer than kConfMaxKeyPath; out then holds the part written so far, so
// the caller must not use it after an error.
int write_fresh_list(std::string &out, const conf_list &list, const std::string &parent, int depth)
{
    for (const auto &n : list) {
        std::string path = parent + "/" + n->name;
        if (path.size() > kConfMaxKeyPath)
            return CONF_ETOOLONG;
        if (const char *text = conf_comment(path))
            print_comment(out, text, indent(depth));
        conf_print_entry(out, *n, depth);
        if (!n->children.empty()) {
            int rc = write_fresh_list(out, n->children, path, depth + 1);
            if (rc != 0)
                return rc;
            // depth + 1 is the depth of the entries inside the block, from which
            // conf_print_closing steps back one level.
            conf_print_closing(out, depth + 1);
        }
    }
    return 0;
}

} // namespace

// result may be null. After an error the tree keeps the entries read before the failing line.
int conf_parse(const char *text, size_t length, conf_list &tree, conf_parse_result *result)
{
    conf_parse_result local;
    conf_parse_result *r = result ? result : &local;
    *r = conf_parse_result{};
    return Parser(text, length, tree, r).run();
}

// An entry with both a value and children takes two lines, "a = 1" and then "a = {", which the
// reader joins again as twins. An entry with children leaves its block open: the caller writes the
// children and then calls conf_print_closing.
void conf_print_entry(std::string &out, const conf_node &node, int depth)
{
    std::string pad = indent(depth);
    if (node.children.empty()) {
        print_value_line(out, node, pad);
        return;
    }
    if (node.value.present)
        print_value_line(out, node, pad);
    out += pad + written_name(node.name) + " = {\n";
}

void conf_print_closing(std::string &out, int depth)
{
    out += indent(depth - 1) + "}\n\n";
}

int conf_write_fresh(std::string &out, const conf_list &tree, const std::string &default_path)
{
    if (const char *header = conf_comment("Header")) {
        // The header names the default file in both of its commands.
        std::string text;
        for (const char *p = header; *p != '\0'; ++p) {
            // "%s" is replaced by hand and the header is not used as a format, so any other "%" in
            // it is copied unchanged.
            if (p[0] == '%' && p[1] == 's') {
                text += default_path;
                ++p;
            } else {
                text += *p;
            }
        }
        print_comment(out, text.c_str(), "");
        out += "\n\n";
    }
    return write_fresh_list(out, tree, "/VTUX", 0);
}
