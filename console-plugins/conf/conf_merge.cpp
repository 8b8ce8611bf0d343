// Merges between the registry tree and the file tree (see conf_merge.h).
//
// A name given in one block both as a value line and as a block is one key:
// its value comes from the value line, its sub-keys from the block. Names
// match as the registry matches them, without regard to the case of ASCII
// letters: the registry holds one key for both spellings, so an exact match
// would load a renamed key as new and then delete it. Saving
// keeps the file's text wherever the key did not change, so a comment above
// an untouched key stays; the file's entries keep their list order equal to
// their text order (the reader guarantees it), which the merged writer's
// cursor relies on.
#include "console-plugins/conf/conf_merge.h"

#include <vtux/gettext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

const char *const conf_skip_names[8] = {"WatchDog", "Versions", "Stats", "InitStats",
                                        "ResetStats", "Data", "EngineBoots", "Sessions"};

namespace {

// The two lines of one key in a file block: its value line and its block.
struct Key {
    conf_node *vline = nullptr;
    conf_node *block = nullptr;
};

Key key_of(conf_node *found)
{
    Key k;
    for (conf_node *n : {found, found ? found->twin : nullptr}) {
        if (n == nullptr)
            continue;
        (n->is_block ? k.block : k.vline) = n;
    }
    return k;
}

std::unique_ptr<conf_node> clone_new(const conf_node &from)
{
    auto n = std::make_unique<conf_node>();
    n->name = from.name;
    n->value = from.value;
    n->mark = CONF_MARK_NEW;
    n->visited = true;
    for (const auto &c : from.children)
        n->children.push_back(clone_new(*c));
    return n;
}

size_t line_end(const std::string &text, size_t start, size_t length)
{
    return std::min(start + length + 1, text.size());
}

class MergedWriter {
public:
    explicit MergedWriter(const std::string &old) : old_(old) {}

    std::string run(const conf_list &file)
    {
        walk(file, 0);
        flush();
        // Text after the last entry stays, so that an unchanged save
        // rewrites nothing.
        out_.append(old_, pos_, std::string::npos);
        return std::move(out_);
    }

private:
    void flush()
    {
        out_.append(old_, pos_, pending_ - pos_);
        pos_ = pending_;
    }
    void skip_to(size_t end)
    {
        pos_ = pending_ = std::max(end, pending_);
    }
    void extend(size_t end)
    {
        pending_ = std::max(pending_, end);
    }
    // Text written anew starts a line of its own, also after a last line
    // that the old file left without its line feed (else it would run on
    // into that line and change both entries).
    void start_line()
    {
        if (!out_.empty() && out_.back() != '\n')
            out_ += '\n';
    }
    void write_new(const conf_node &n, int depth)
    {
        conf_print_entry(out_, n, depth);
        for (const auto &c : n.children)
            write_new(*c, depth + 1);
        if (!n.children.empty())
            conf_print_closing(out_, depth + 1);
    }
    void walk(const conf_list &list, int depth)
    {
        for (const auto &n : list) {
            switch (n->mark) {
            case CONF_MARK_NONE:
                extend(line_end(old_, n->line_start, n->line_length));
                if (n->is_block) {
                    walk(n->children, depth + 1);
                    if (n->closed)
                        extend(line_end(old_, n->closing_start, n->closing_length));
                }
                break;
            case CONF_MARK_MODIFIED:
                flush();
                skip_to(line_end(old_, n->line_start, n->line_length));
                conf_print_entry(out_, *n, depth);
                break;
            case CONF_MARK_NEW:
                flush();
                start_line();
                write_new(*n, depth);
                break;
            case CONF_MARK_DELETED:
                flush();
                if (!n->is_block)
                    skip_to(line_end(old_, n->line_start, n->line_length));
                else if (n->closed)
                    skip_to(line_end(old_, n->closing_start, n->closing_length));
                else
                    skip_to(old_.size()); // a block left open runs to the end
                break;
            }
        }
    }

    const std::string &old_;
    std::string out_;
    size_t pos_ = 0;     // old text up to here is copied or skipped
    size_t pending_ = 0; // old text from pos_ to here is still to be copied
};

// The key a file block gives for one name, as a registry entry.
std::unique_ptr<conf_node> key_from_file(const Key &k)
{
    auto n = std::make_unique<conf_node>();
    n->name = (k.vline ? k.vline : k.block)->name;
    if (k.vline != nullptr)
        n->value = k.vline->value;
    n->mark = CONF_MARK_NEW;
    n->visited = true;
    if (k.block != nullptr) {
        conf_name_index names(k.block->children);
        for (const auto &c : k.block->children)
            if (names.find(c->name) == c.get())
                n->children.push_back(key_from_file(key_of(c.get())));
    }
    return n;
}

void plan(const conf_list &list, const std::string &prefix, bool all_new, std::vector<conf_write> &out)
{
    for (const auto &n : list) {
        std::string path = prefix + "/" + n->name;
        uint32_t mark = all_new ? CONF_MARK_NEW : n->mark;
        if (mark == CONF_MARK_DELETED) {
            out.push_back({true, path, {}});
            continue;
        }
        if (mark == CONF_MARK_MODIFIED || mark == CONF_MARK_NEW)
            out.push_back({false, path, n->value});
        plan(n->children, path, mark == CONF_MARK_NEW, out);
    }
}

std::string check_paths(const conf_list &list, const std::string &prefix)
{
    for (const auto &n : list) {
        std::string path = prefix + "/" + n->name;
        if (path.size() > kConfMaxKeyPath) {
            char buf[128];
            snprintf(buf, sizeof buf, VT_("Key path longer than %zu bytes at line %d."), kConfMaxKeyPath,
                     n->line_number);
            return buf;
        }
        std::string err = check_paths(n->children, path);
        if (!err.empty())
            return err;
    }
    return {};
}

void prune_names(conf_list &list)
{
    std::erase_if(list, [](const std::unique_ptr<conf_node> &n) {
        for (const char *skip : conf_skip_names)
            if (n->name == skip)
                return true;
        return false;
    });
    for (auto &n : list)
        prune_names(n->children);
}

} // namespace

void conf_prune(conf_list &tree)
{
    // "%VlRVWA" names a key "VTUX"; only the plain word is the wrapper.
    if (tree.size() == 1 && tree[0]->name == "VTUX" && !tree[0]->escaped) {
        conf_list inner = std::move(tree[0]->children);
        tree = std::move(inner);
    }
    prune_names(tree);
}

void merge_to_conf(conf_list &registry, conf_list &file)
{
    conf_name_index names(file);
    for (const auto &r : registry) {
        conf_node *found = names.find(r->name);
        if (found == nullptr) {
            file.push_back(clone_new(*r));
            names.add(file.back().get());
            continue;
        }
        Key k = key_of(found);
        if (k.vline != nullptr) {
            k.vline->visited = true;
            if (!(k.vline->value == r->value)) {
                k.vline->mark = CONF_MARK_MODIFIED;
                k.vline->value = r->value;
            }
        } else if (r->value.present) {
            // The file has the key only as a block: its value line goes
            // right before the block.
            auto v = std::make_unique<conf_node>();
            v->name = r->name;
            v->value = r->value;
            v->mark = CONF_MARK_NEW;
            v->visited = true;
            v->twin = k.block;
            k.block->twin = v.get();
            auto at = std::find_if(file.begin(), file.end(), [&](const auto &p) { return p.get() == k.block; });
            names.replace(v.get()); // now the first of its name
            file.insert(at, std::move(v));
        }
        if (k.block != nullptr) {
            k.block->visited = true;
            merge_to_conf(r->children, k.block->children);
        } else if (!r->children.empty()) {
            // The file has the key only as a value line: its sub-keys go
            // into a new block right after it.
            auto b = clone_new(*r);
            b->value = conf_value{};
            b->twin = k.vline;
            k.vline->twin = b.get();
            auto at = std::find_if(file.begin(), file.end(), [&](const auto &p) { return p.get() == k.vline; });
            file.insert(at + 1, std::move(b));
        }
    }
    for (auto &f : file)
        if (!f->visited)
            f->mark = CONF_MARK_DELETED;
}

std::string conf_merged_text(const std::string &old_text, const conf_list &file)
{
    return MergedWriter(old_text).run(file);
}

void merge_to_xml(conf_list &file, conf_list &registry)
{
    const conf_name_index file_names(file);
    conf_name_index names(registry);
    for (const auto &f : file) {
        if (file_names.find(f->name) != f.get())
            continue; // the twin of a key already merged
        Key k = key_of(f.get());
        conf_value value = k.vline ? k.vline->value : conf_value{};
        conf_node *r = names.find(f->name);
        if (r == nullptr) {
            registry.push_back(key_from_file(k));
            names.add(registry.back().get());
            continue;
        }
        r->visited = true;
        if (!(r->value == value)) {
            r->mark = CONF_MARK_MODIFIED;
            r->value = value;
        }
        if (k.block == nullptr || k.block->children.empty()) {
            for (auto &c : r->children) {
                c->visited = true;
                c->mark = CONF_MARK_DELETED;
            }
        } else {
            merge_to_xml(k.block->children, r->children);
        }
    }
    for (auto &r : registry)
        if (!r->visited)
            r->mark = CONF_MARK_DELETED;
}

void conf_plan_writes(const conf_list &registry, const std::string &prefix, std::vector<conf_write> &out)
{
    plan(registry, prefix, false, out);
}

std::string conf_check_paths(const conf_list &file)
{
    return check_paths(file, "/VTUX");
}
