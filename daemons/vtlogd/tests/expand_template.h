// A message's template variables through one template, as a plug-in gets
// them; shared by the logger daemon's tests.
#pragma once

#include "daemons/vtlogd/logd.h"

#include <cstdlib>
#include <string>

// The template `tmpl` run over the variables of `m`; "<populate failed>"
// when the variables cannot be set.
inline std::string expand_template(logger_msg_t *m, const char *tmpl)
{
    pctx *c = nullptr;
    pctx_create(&c, 1, 0, "");
    pctx_assign_template(c, tmpl);
    std::string out = "<populate failed>";
    if (plugin_populate_vars(m, c) == 0) {
        char *text = nullptr;
        int length = 0;
        pctx_run_template(c, &text, &length, 0);
        out = text;
        free(text);
    }
    pctx_destroy(&c);
    return out;
}
