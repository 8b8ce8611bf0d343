// Writes the identity it runs under ("uid gid group...") to the file named
// by its argument: the watchdog's spawn tests read what a daemon would get.
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    FILE *f = fopen(argv[1], "w");
    if (f == nullptr)
        return 3;
    fprintf(f, "%u %u", static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()));
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && getgroups(n, groups.data()) == n)
        for (gid_t g : groups)
            fprintf(f, " %u", static_cast<unsigned>(g));
    fclose(f);
    return 0;
}
