/*
** Metamethod events ("tag methods") of the script interpreter: the events
** of Lua 5.1 followed by those of the bitwise operators and the integer
** division.
*/
#ifndef ltm_h
#define ltm_h

#include "lobject.h"

/*
** The order matters: events up to TM_EQ have their absence cached in the
** flags byte of a metatable (fasttm), and the names in tagmethods.c follow
** this order.
*/
typedef enum {
  TM_INDEX,
  TM_NEWINDEX,
  TM_GC,
  TM_MODE,
  TM_EQ,  /* last event with cached absence */
  TM_ADD,
  TM_SUB,
  TM_MUL,
  TM_DIV,
  TM_MOD,
  TM_POW,
  TM_UNM,
  TM_LEN,
  TM_LT,
  TM_LE,
  TM_CONCAT,
  TM_CALL,
  TM_OR,
  TM_AND,
  TM_XOR,
  TM_SHL,
  TM_SHR,
  TM_NOT,
  TM_INTDIV,
  TM_N		/* number of events */
} TMS;

#define gfasttm(g,et,e) ((et) == NULL ? NULL : \
  ((et)->flags & (1u<<(e))) ? NULL : luaT_gettm(et, e, (g)->tmname[e]))

#define fasttm(l,et,e)	gfasttm(G(l), et, e)

LUAI_DATA const char *const luaT_typenames[];

LUAI_FUNC const TValue *luaT_gettm (Table *events, TMS event, TString *ename);
LUAI_FUNC const TValue *luaT_gettmbyobj (lua_State *L, const TValue *o,
                                                       TMS event);
LUAI_FUNC void luaT_init (lua_State *L);

#endif
