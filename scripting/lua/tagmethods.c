/*
** Type names and metamethod lookup of the script interpreter.
*/
#include <string.h>

#define ltm_c
#define LUA_CORE

#include "lua.h"

#include "lobject.h"
#include "lstate.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"

const char *const luaT_typenames[] = {
  "nil", "boolean", "userdata", "number",
  "string", "table", "function", "userdata", "thread",
  "proto", "upval"
};

/* in the order of TMS */
static const char *const event_names[TM_N] = {
  "__index", "__newindex", "__gc", "__mode", "__eq",
  "__add", "__sub", "__mul", "__div", "__mod", "__pow",
  "__unm", "__len", "__lt", "__le", "__concat", "__call",
  "__or", "__and", "__xor", "__shl", "__shr", "__not", "__intdiv"
};

void luaT_init (lua_State *L) {
  int i;
  for (i = 0; i < TM_N; i++) {
    G(L)->tmname[i] = luaS_new(L, event_names[i]);
    luaS_fix(G(L)->tmname[i]);  /* the names live as long as the state */
  }
}

/*
** Lookup for the cached events (up to TM_EQ): a miss is remembered in the
** metatable's flags, which every raw store into the table clears.
*/
const TValue *luaT_gettm (Table *events, TMS event, TString *ename) {
  const TValue *tm = luaH_getstr(events, ename);
  lua_assert(event <= TM_EQ);
  if (ttisnil(tm)) {
    events->flags |= cast_byte(1u<<event);
    return NULL;
  }
  return tm;
}

/*
** Tables and full userdata carry their own metatable; every other type
** shares one metatable per type.
*/
const TValue *luaT_gettmbyobj (lua_State *L, const TValue *o, TMS event) {
  Table *mt;
  switch (ttype(o)) {
    case LUA_TTABLE:
      mt = hvalue(o)->metatable;
      break;
    case LUA_TUSERDATA:
      mt = uvalue(o)->metatable;
      break;
    default:
      mt = G(L)->mt[ttype(o)];
  }
  return (mt ? luaH_getstr(mt, G(L)->tmname[event]) : luaO_nilobject);
}
