/*
** Number conversions of the bitwise operators, shared by the compiler's
** constant folding and the virtual machine so that both give one result.
*/
#ifndef vt_lua_bitops_h
#define vt_lua_bitops_h

#include <math.h>
#include <stdint.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "lua.h"

/*
** A number becomes a 32-bit pattern by truncation toward zero to a signed
** 64-bit integer, keeping the low 32 bits. NaN, the infinities and values
** outside the 64-bit range have no such integer and give 0.
*/
static inline uint32_t vt_lua_tobits (lua_Number n) {
#if defined(__x86_64__)
  /* The truncating conversion gives INT64_MIN for every value without a
     64-bit integer; its low 32 bits are 0, as they are for -2^63 itself. */
  return (uint32_t)_mm_cvttsd_si64(_mm_set_sd(n));
#else
  if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0))
    return 0;
  return (uint32_t)(uint64_t)(int64_t)n;
#endif
}

/* Results are the 32-bit pattern read as a signed two's-complement value. */
static inline lua_Number vt_lua_frombits (uint32_t bits) {
  return (lua_Number)(int32_t)bits;
}

static inline lua_Number vt_lua_bnot (lua_Number n) {
  return vt_lua_frombits(~vt_lua_tobits(n));
}

static inline lua_Number vt_lua_bor (lua_Number a, lua_Number b) {
  return vt_lua_frombits(vt_lua_tobits(a) | vt_lua_tobits(b));
}

static inline lua_Number vt_lua_band (lua_Number a, lua_Number b) {
  return vt_lua_frombits(vt_lua_tobits(a) & vt_lua_tobits(b));
}

static inline lua_Number vt_lua_bxor (lua_Number a, lua_Number b) {
  return vt_lua_frombits(vt_lua_tobits(a) ^ vt_lua_tobits(b));
}

/* shift counts are taken modulo 32 */
static inline lua_Number vt_lua_shl (lua_Number a, lua_Number b) {
  return vt_lua_frombits(vt_lua_tobits(a) << (vt_lua_tobits(b) & 31));
}

/* a logical shift: zeros enter from the left */
static inline lua_Number vt_lua_shr (lua_Number a, lua_Number b) {
  return vt_lua_frombits(vt_lua_tobits(a) >> (vt_lua_tobits(b) & 31));
}

/*
** Floor without a library call or a data-dependent branch: below 2^52 a
** double may have a fraction, which the truncation toward zero drops, and
** a value above the argument steps down by one. The floor has the sign of
** the argument (which keeps -0 for -0). Larger values, infinities and NaN
** are their own floor.
*/
static inline lua_Number vt_lua_floor (lua_Number x) {
  if (fabs(x) < 4503599627370496.0) {
    lua_Number t = (lua_Number)(int64_t)x;
    return copysign(t - (lua_Number)(t > x), x);
  }
  return x;
}

/* floating-point division floored; no 32-bit limit, no error on zero */
static inline lua_Number vt_lua_intdiv (lua_Number a, lua_Number b) {
  return vt_lua_floor(a / b);
}

#endif
