// Makes the core library file executable: an interpreter for the loader and
// an entry point that prints the library's version line.
#include <vtux/version.h>

#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#define VT_ELF_INTERPRETER "/lib64/ld-linux-x86-64.so.2"
#elif defined(__aarch64__)
#define VT_ELF_INTERPRETER "/lib/ld-linux-aarch64.so.1"
#else
#error "no ELF interpreter known for this machine"
#endif

extern "C" __attribute__((section(".interp"), used)) const char vt_elf_interpreter[] = VT_ELF_INTERPRETER;

// Entered straight from the loader, so the stack is not aligned as after a
// call and no constructor of this file has run.
extern "C" __attribute__((force_align_arg_pointer)) void vtux_main(void)
{
    prodinfo_load();
    char line[200];
    libversion_sprintf(line, sizeof line, "%F", &VTUX_VERSION.info);
    std::printf("%s\n", line);
    std::exit(0);
}
