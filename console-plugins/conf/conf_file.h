// The text settings file: the tree read from it (and from the registry), its
// reader, and the written form of its entries.
//
// Line forms. Beside "name", "name = value", "name = {" and "}" the writer
// uses three forms that older readers refuse, so that a file they accept
// never changes meaning:
//   name :base64 = <Base64>   a text that the plain form cannot carry (a
//                             control character, an outer blank, bytes
//                             that are not UTF-8, a leading "{")
//   name :blob = <Base64>     a blob
//   %<base64url>              a name outside [A-Za-z0-9@:*.-_], or "VTUX"
//                             (which a reader takes as the wrapper of the
//                             whole tree), as its bytes in unpadded base64url
// Values are compared decoded, so the form a line was written in never
// matters to the merges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

enum conf_mark : uint32_t {
    CONF_MARK_NONE = 0,
    CONF_MARK_MODIFIED = 1,
    CONF_MARK_NEW = 2,
    CONF_MARK_DELETED = 3,
};

// A key's value: none, a text or a blob. The empty text counts as none, as
// the registry makes no difference between them; an empty blob is a value.
struct conf_value {
    bool present = false;
    bool blob = false;
    std::string bytes;

    static conf_value text(std::string bytes);
    static conf_value binary(std::string bytes);
    bool operator==(const conf_value &) const = default;
};

struct conf_node;
using conf_list = std::vector<std::unique_ptr<conf_node>>;

// One entry: a line of the file, or a key of the registry.
struct conf_node {
    std::string name; // decoded
    conf_value value;
    conf_list children;
    uint32_t mark = CONF_MARK_NONE;
    bool visited = false;                         // walk state of the merges
    bool is_block = false;                        // opened with "{"
    bool closed = false;                          // its "}" line was read
    bool link = false;                            // a registry key that is a link
    bool escaped = false;                         // the name was written in its escaped form
    size_t line_start = 0, line_length = 0;       // without the line feed
    size_t closing_start = 0, closing_length = 0; // the "}" line of a block
    int line_number = 0;
    // A name given both with a value and as a block in one block: the
    // other of the two entries.
    conf_node *twin = nullptr;
};

// Results throughout the plug-in: 0, or a failure that is never 0. A
// positive failure is a system error number: one of the settings file's own
// three below, or the error of the file call that failed. A negative one is
// the registry's result code (xreg_result_code) of the registry call that
// failed, passed on as it came.
enum conf_result : int {
    CONF_OK = 0,
    CONF_ESYNTAX = 2,   // a line of the wrong shape (ENOENT's number)
    CONF_EINVALID = 22, // a name, value or nesting the file cannot hold (EINVAL's)
    CONF_ETOOLONG = 7,  // a key path longer than kConfMaxKeyPath (E2BIG's)
};

// Limits every reader and writer keeps to.
inline constexpr size_t kConfMaxFileSize = size_t(64) << 20;
inline constexpr size_t kConfMaxKeyPath = 131071;
inline constexpr int kConfMaxNesting = 1024;

struct conf_parse_result {
    int code = CONF_OK;    // CONF_ESYNTAX or CONF_EINVALID for the first error
    std::string message;   // the error's text, its line number included
    int unclosed_line = 0; // line of the innermost block left open (0: none)
    bool has_entries = false;
};

// Parses the text into the tree, stopping at the first error (the tree
// keeps what was read before). Returns result->code.
int conf_parse(const char *text, size_t length, conf_list &tree, conf_parse_result *result);

// Appends one entry in its written form at the depth's indentation: the
// value line and, for an entry with sub-entries, the block's opening line.
void conf_print_entry(std::string &out, const conf_node &node, int depth);
// Appends the closing line of a block whose sub-entries stand at `depth`.
void conf_print_closing(std::string &out, int depth);

// Writes a new file from a registry tree whose top-level entries are the
// keys below "/VTUX": the header (with `default_path`), the described keys
// with their comments. Returns 0, or CONF_ETOOLONG when a key path is too
// long.
int conf_write_fresh(std::string &out, const conf_list &tree, const std::string &default_path);

// The translated description of a key path ("/VTUX/...") or of "Header";
// null when it has none.
const char *conf_comment(const std::string &key);
// The number of described keys, "Header" included.
size_t conf_comment_count();
// Frees the loaded table of comments (before the plug-in is unloaded).
void conf_comments_release();

// Byte helpers shared by the reader, the writer and the checks.
namespace conf_text {
// What the registry accepts as a text: no zero byte, and lead bytes
// followed by their continuation bytes.
bool registry_text_ok(const std::string &bytes);
// Standard Base64 with padding; decode is strict (no blanks, exact padding).
std::string base64(const std::string &bytes);
bool unbase64(const std::string &text, std::string *bytes);
// base64url without padding, for escaped names.
std::string base64url(const std::string &bytes);
bool unbase64url(const std::string &text, std::string *bytes);
// The name as a line writes it (plain or escaped).
std::string written_name(const std::string &name);
} // namespace conf_text

// The entries of one list by name, matched as the registry matches names of
// one key (ASCII letters without regard to case, every other byte exactly),
// so that a block of many thousand keys is never scanned once per key.
class conf_name_index {
public:
    conf_name_index() = default;
    // Indexes every entry of the list; an earlier one wins a shared name.
    explicit conf_name_index(const conf_list &list);
    // The entry held for the name, or null.
    conf_node *find(const std::string &name) const;
    // Holds the entry unless one of its name is held already.
    void add(conf_node *node);
    // Holds the entry in place of any other of its name.
    void replace(conf_node *node);

private:
    std::unordered_map<std::string, conf_node *> by_name_;
};
