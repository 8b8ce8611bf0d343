// Where the files that an event attaches may lie. An event that came over
// the agent link may attach only files below the installation's "var/tmp",
// the agent's own events only files below its data folder (and the product
// list); everything else is refused. The check is made on the open
// descriptor (the file's real path), so a link or a folder swapped after a
// first check cannot lead the reader elsewhere.
#pragma once

#include <string>
#include <vector>

class CAttachmentRoots {
public:
    // A folder (ending with '/') or a single file that attachments may be
    // read from; resolved with realpath at each check.
    void Add(const std::wstring &path);
    bool Empty() const { return roots_.empty(); }

    // Whether the path (a file, or a folder to expand when it ends with a
    // separator) resolves to a place below a root. A missing file counts by
    // its folder.
    bool Admits(const std::wstring &path) const;
    // Opens a regular file for reading, without following a link in its
    // last part or waiting on a FIFO, and only when its real path lies
    // below a root and it is a file of root's or the agent's user with one
    // name, writable by neither group nor others; -1 otherwise (errno
    // EACCES for a file refused).
    int Open(const std::wstring &path) const;
    // Opens as Open, with the roots given or, when null, anywhere.
    static int OpenChecked(const CAttachmentRoots *roots, const std::wstring &path);

private:
    // Whether a real path lies below (or is) one of the roots.
    bool Below(const std::string &real) const;

    std::vector<std::string> roots_;
};
