/*
 * Reports a failed condition on stderr and then returns, so the caller carries on.
 */
#include <agentmsg/debug_assert.h>

#include <cstdio>

void DebugAssert(bool condition, const char *expression, const char *file, int line)
{
    if (!condition)
        fprintf(stderr, "Assertion failed: %s (%s:%d)\n", expression ? expression : "", file ? file : "", line);
}
