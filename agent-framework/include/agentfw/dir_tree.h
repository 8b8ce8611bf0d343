// Copying and removing directory trees with native calls. Symbolic links are
// never followed: a link inside a source tree is not copied, and removal
// deletes the link itself, never what it points to. 0 on success, -1 on
// failure; what was done up to a failure stays done.
#pragma once

#include <sys/stat.h>

int copy_file_keep_owner(const char *target, const char *source);
int copy_dir_files(const char *target_dir, const char *source_dir);
int make_dir_as(const char *path, const struct stat *model);
int copy_dir_dirs(const char *target_dir, const char *source_dir);
int copy_tree(const char *target_dir, const char *source_dir);
int copy_tree_depth(const char *target_dir, const char *source_dir, int depth);
int remove_tree(const char *dir);
int remove_tree_depth(const char *dir, int depth);
