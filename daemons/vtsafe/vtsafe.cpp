// vtsafe: the administrator's console. It runs one command line of plug-in
// actions; every command comes from a ".plg" plug-in of its plug-in folder.
#include "daemons/vtsafe/vtsafe.h"

#include <clocale>

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    return vtsafe_main(argc, argv);
}
