// Sanitizer settings built into every fuzz target; ASAN_OPTIONS given to a
// run still override them.
//
// A freed block stays poisoned until 16 MiB of later frees push it out of
// the quarantine: many whole inputs of any target, so a use after free
// within an input is caught as before. At the default 256 MiB nearly every
// allocation lands on memory the kernel has to map in again, which costs
// the targets that allocate per input about half their speed.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}
