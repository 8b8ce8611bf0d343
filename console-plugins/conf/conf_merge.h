// The two merges between the registry tree and the file tree, the merged
// text of a saved file, and the registry writes of a load, all without the
// registry itself (conf.cpp reads and writes it).
#pragma once

#include "console-plugins/conf/conf_file.h"

#include <string>
#include <vector>

// Branches never exported nor imported, at any depth.
extern const char *const conf_skip_names[8];

// Dissolves a single top-level entry written as the plain word "VTUX" into
// its sub-entries and removes
// every entry named exactly as one of conf_skip_names, at any depth.
void conf_prune(conf_list &tree);

// Marks the file tree for saving: changed value lines take the registry's
// value, keys the file lacks are added (new) at the end of their block, and
// file entries the registry lacks are marked deleted.
void merge_to_conf(conf_list &registry, conf_list &file);

// The file's text after merge_to_conf: the old text where nothing changed,
// changed and new entries written anew, deleted ones dropped with the
// comment lines directly above them.
std::string conf_merged_text(const std::string &old_text, const conf_list &file);

// Marks the registry tree for loading: keys whose value differs are
// modified, keys the registry lacks are added (new), keys the file lacks
// are deleted, and a key written without sub-entries loses its sub-keys.
void merge_to_xml(conf_list &file, conf_list &registry);

// One registry change of a load.
struct conf_write {
    bool remove = false; // delete the key (with its subtree), else set its value
    std::string path;
    conf_value value;
};

// The changes that the marks of a registry tree ask for, depth first, each
// key path below `prefix`.
void conf_plan_writes(const conf_list &registry, const std::string &prefix, std::vector<conf_write> &out);

// Checks a pruned file tree for key paths the registry cannot take ("/VTUX"
// and the names longer than 131071 bytes). Returns the error text, or the
// empty text when the tree passes.
std::string conf_check_paths(const conf_list &file);
