// Build tool: makes the installation's default settings file from the one
// table of settings keys, the "Settings keys" section of the
// administrator's guide, for the installation directory it is installed to.
//
//   vtsettingsgen --table docs/admin-guide.md --install-dir DIR --output FILE
//
// Every table row of that section whose first cell is a key path gives the
// key and, in its second cell, its default: `text` (where "<INSTALL>"
// stands for the installation directory), (empty) for the empty text, or
// (not set) for a key that stays out of the file so that the program that
// reads it takes its own default. Keys above a row's key are created with
// the empty text, as the registry creates them.
//
// A row's meaning may open with two sentences that become marks of its key
// (xmlnode_set_mark), for the tools that check a whole settings tree:
// "Needed by `PROGRAM`." (several joined by " and ") for a key without which
// those programs do not start or reload, and "Sub-keys of any name." for a
// key below which the programs read keys whatever their names.
//
// The settings store writes the file itself, so it has exactly the layout
// that vtregd loads and saves; the file is replaced only when its contents
// change, so that installing again leaves an unchanged file untouched.
#include <vtux/xsettings.h>

#include "core/settings_store/xs_owner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kSection[] = "## Settings keys";
const char kPlaceholder[] = "<INSTALL>";

struct Row {
    std::string key;
    std::string value;
    bool set = true; // false: "(not set)"
    std::string needed; // the programs that need the key, blank-separated
    bool any_subkeys = false;
    int line = 0;
};

const char kNeededBy[] = "Needed by ";
const char kAnySubkeys[] = "Sub-keys of any name.";

// Reads the mark sentences at the start of a row's meaning into the row;
// false for a "Needed by" sentence that is not in its form.
bool read_marks(std::string meaning, Row *row)
{
    for (;;) {
        if (meaning.rfind(kAnySubkeys, 0) == 0) {
            row->any_subkeys = true;
            meaning.erase(0, sizeof kAnySubkeys - 1);
        } else if (meaning.rfind(kNeededBy, 0) == 0) {
            meaning.erase(0, sizeof kNeededBy - 1);
            for (;;) {
                size_t close = meaning.size() > 1 && meaning[0] == '`' ? meaning.find('`', 1) : std::string::npos;
                if (close == std::string::npos || close == 1)
                    return false;
                if (!row->needed.empty())
                    row->needed += ' ';
                row->needed.append(meaning, 1, close - 1);
                meaning.erase(0, close + 1);
                if (meaning.rfind(" and ", 0) == 0) {
                    meaning.erase(0, 5);
                    continue;
                }
                if (meaning.empty() || meaning[0] != '.')
                    return false;
                meaning.erase(0, 1);
                break;
            }
        } else {
            return true;
        }
        size_t next = meaning.find_first_not_of(' ');
        meaning.erase(0, next == std::string::npos ? meaning.size() : next);
    }
}

int usage()
{
    std::fprintf(stderr, "usage: vtsettingsgen --table GUIDE.md --install-dir DIR --output FILE\n");
    return 2;
}

// The cells of a table line, split at the bars outside code spans; each
// cell trimmed.
std::vector<std::string> cells_of(const std::string &line)
{
    std::vector<std::string> cells;
    std::string cell;
    bool in_code = false;
    for (char c : line) {
        if (c == '`')
            in_code = !in_code;
        if (c == '|' && !in_code) {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    cells.push_back(cell);
    for (std::string &text : cells) {
        size_t b = text.find_first_not_of(' ');
        size_t e = text.find_last_not_of(' ');
        text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    }
    // What lies before the first bar and after the last one is no cell.
    if (!cells.empty())
        cells.erase(cells.begin());
    if (!cells.empty() && cells.back().empty())
        cells.pop_back();
    return cells;
}

// The text of a cell that is one code span, or false.
bool code_span(const std::string &cell, std::string *text)
{
    if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`' ||
        cell.find('`', 1) != cell.size() - 1)
        return false;
    *text = cell.substr(1, cell.size() - 2);
    return true;
}

bool fail(const std::string &table, int line, const std::string &what)
{
    std::fprintf(stderr, "vtsettingsgen: %s:%d: %s\n", table.c_str(), line, what.c_str());
    return false;
}

// Reads the key rows of the section; false (after a message) on a row that
// is not in the table's form.
bool read_rows(const std::string &table, const std::string &install_dir, std::vector<Row> *rows)
{
    std::ifstream in(table);
    if (!in) {
        std::fprintf(stderr, "vtsettingsgen: cannot read %s\n", table.c_str());
        return false;
    }
    bool inside = false;
    std::set<std::string> seen;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == kSection;
            continue;
        }
        if (!inside || line.rfind("| `/", 0) != 0)
            continue;
        std::vector<std::string> cells = cells_of(line);
        Row row;
        row.line = number;
        if (cells.size() < 3 || !code_span(cells[0], &row.key))
            return fail(table, number, "a key row needs a key in backquotes, a default and a meaning");
        if (row.key.rfind("/VTUX/", 0) != 0 || row.key.find("//") != std::string::npos || row.key.back() == '/')
            return fail(table, number, "'" + row.key + "' is not a key path below /VTUX");
        if (!seen.insert(row.key).second)
            return fail(table, number, "'" + row.key + "' has a row already");
        const std::string &given = cells[1];
        if (given == "(empty)") {
            row.value.clear();
        } else if (given == "(not set)") {
            row.set = false;
        } else if (!code_span(given, &row.value)) {
            return fail(table, number, "the default of '" + row.key + "' is neither `text`, (empty) nor (not set)");
        }
        if (!read_marks(cells[2], &row))
            return fail(table, number, "the meaning of '" + row.key + "' opens with \"" + kNeededBy +
                                           "\" but names no `program` before its full stop");
        if (!row.set && (!row.needed.empty() || row.any_subkeys))
            return fail(table, number, "'" + row.key + "' is (not set) and so cannot carry a mark");
        for (size_t at = row.value.find(kPlaceholder); at != std::string::npos;
             at = row.value.find(kPlaceholder, at + install_dir.size()))
            row.value.replace(at, sizeof kPlaceholder - 1, install_dir);
        rows->push_back(row);
    }
    if (rows->empty()) {
        std::fprintf(stderr, "vtsettingsgen: %s has no key rows in its section \"%s\"\n", table.c_str(), kSection);
        return false;
    }
    return true;
}

std::string contents_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string("\x01 unreadable");
}

} // namespace

int main(int argc, char **argv)
{
    std::string table, install_dir, output;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 < argc && a == "--table")
            table = argv[++i];
        else if (i + 1 < argc && a == "--install-dir")
            install_dir = argv[++i];
        else if (i + 1 < argc && a == "--output")
            output = argv[++i];
        else
            return usage();
    }
    if (table.empty() || install_dir.empty() || output.empty())
        return usage();
    while (install_dir.size() > 1 && install_dir.back() == '/')
        install_dir.pop_back();

    std::vector<Row> rows;
    if (!read_rows(table, install_dir, &rows))
        return 1;
    vt::xs_store_ptr store(xs_alloc());
    if (!store || xs_set_string(store.get(), "/", "") != 0) {
        std::fprintf(stderr, "vtsettingsgen: out of memory\n");
        return 1;
    }
    for (const Row &row : rows) {
        if (!row.set)
            continue;
        xmlnode *node = nullptr;
        if (xs_set_string(store.get(), row.key.c_str(), row.value.c_str()) != 0 ||
            xs_path_get(store.get(), row.key.c_str(), &node) != 0 ||
            xmlnode_set_mark(node, XMLNODE_MARK_NEEDED, row.needed.c_str()) != 0 ||
            xmlnode_set_mark(node, XMLNODE_MARK_SUBKEYS, row.any_subkeys ? "any" : nullptr) != 0) {
            fail(table, row.line, "the settings store refuses '" + row.key + "'");
            return 1;
        }
    }
    // A key left out must not come back as the parent of another one.
    for (const Row &row : rows) {
        xmlnode *node = nullptr;
        if (!row.set && xs_path_get(store.get(), row.key.c_str(), &node) == 0) {
            fail(table, row.line, "'" + row.key + "' is (not set) but has keys below it");
            return 1;
        }
    }

    std::string fresh = output + ".vtsettingsgen";
    int rc = xs_save_to_file(store.get(), fresh.c_str());
    if (rc != 0) {
        char why[1024];
        std::fprintf(stderr, "vtsettingsgen: cannot write %s: %s\n", fresh.c_str(),
                     xse_errstr(store.get(), rc, why, sizeof why));
        return 1;
    }
    if (contents_of(fresh) == contents_of(output)) {
        std::remove(fresh.c_str());
        return 0;
    }
    if (std::rename(fresh.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "vtsettingsgen: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
        std::remove(fresh.c_str());
        return 1;
    }
    return 0;
}
