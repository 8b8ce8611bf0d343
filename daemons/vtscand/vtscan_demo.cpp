// vtscan-demo: a demonstration tool, not part of the product. Scans each
// file named on the command line through vtscand with the scan client and
// prints its verdict; no action is asked for, so nothing is changed.
// Exit status: 0 all clean, 1 something found, 2 a scan failed.
#include <vtux/libscan.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    if (libscan_init2() != VT_OK) {
        fputs("vtscan-demo: the scan client cannot be opened\n", stderr);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        libscan_request r;
        libscan_request_init(&r);
        r.path = argv[i];
        r.common_flags = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES;
        core_error_code rc = libscan_send_request(&r);
        if (rc != VT_OK) {
            printf("%s: scan failed (0x%08x, daemon 0x%08x, engine %u)\n", argv[i], rc, r.daemon_result,
                   r.engine_result);
            status = 2;
        } else {
            printf("%s: %s, action: %s\n", argv[i], r.status_text, r.action_text);
            for (libscan_object **o = r.objects; o != nullptr && *o != nullptr; o++)
                printf("  %s: %s (%s)\n", (*o)->object_name, (*o)->detail, (*o)->category_label);
            if (!(r.result & LIBSCAN_R_CLEAN) && status == 0)
                status = 1;
        }
        libscan_request_uninit(&r);
    }
    libscan_uninit2();
    return status;
}
