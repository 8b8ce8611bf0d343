// Prints the real, effective and saved user and group ids, the sorted
// supplementary groups, and whether root can be taken back.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

int main()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0)
        groups.clear();
    std::sort(groups.begin(), groups.end());
    std::printf("uid=%u,%u,%u gid=%u,%u,%u groups=", ru, eu, su, rg, eg, sg);
    for (size_t i = 0; i < groups.size(); i++)
        std::printf("%s%u", i ? "," : "", groups[i]);
    const bool regained = setresuid(0, 0, 0) == 0 || seteuid(0) == 0 || setuid(0) == 0;
    std::printf(" root=%s\n", regained ? "regained" : "refused");
    return 0;
}
