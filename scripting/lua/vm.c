/*
** Virtual machine of the script interpreter: Lua 5.1's instruction loop,
** coercions and metamethod dispatch, with the bitwise instructions (32-bit
** semantics) and the integer division.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define lvm_c
#define LUA_CORE

#include "lua.h"

#include "bitops.h"
#include "ldebug.h"
#include "ldo.h"
#include "lfunc.h"
#include "lgc.h"
#include "lobject.h"
#include "lopcodes.h"
#include "lstate.h"
#include "lstring.h"
#include "ltable.h"
#include "ltm.h"
#include "lvm.h"

/* longest chain of __index/__newindex tables followed (guards loops) */
#define MAXTAGLOOP	100

const TValue *luaV_tonumber (const TValue *obj, TValue *n) {
  lua_Number num;
  if (ttisnumber(obj)) return obj;
  if (ttisstring(obj) && luaO_str2d(svalue(obj), &num)) {
    setnvalue(n, num);
    return n;
  }
  return NULL;
}

int luaV_tostring (lua_State *L, StkId obj) {
  if (!ttisnumber(obj))
    return 0;
  else {
    char s[LUAI_MAXNUMBER2STR];
    lua_Number n = nvalue(obj);
    lua_number2str(s, n);
    setsvalue2s(L, obj, luaS_new(L, s));
    return 1;
  }
}

static void traceexec (lua_State *L, const Instruction *pc) {
  lu_byte mask = L->hookmask;
  const Instruction *oldpc = L->savedpc;
  L->savedpc = pc;
  if ((mask & LUA_MASKCOUNT) && L->hookcount == 0) {
    resethookcount(L);
    luaD_callhook(L, LUA_HOOKCOUNT, -1);
  }
  if (mask & LUA_MASKLINE) {
    Proto *p = ci_func(L->ci)->l.p;
    int npc = pcRel(pc, p);
    int newline = getline(p, npc);
    /* on entering a function, on a jump back (loop) and on a new line */
    if (npc == 0 || pc <= oldpc || newline != getline(p, pcRel(oldpc, p)))
      luaD_callhook(L, LUA_HOOKLINE, newline);
  }
}

/* calls metamethod f(p1, p2) and stores its first result in res */
static void callTMres (lua_State *L, StkId res, const TValue *f,
                        const TValue *p1, const TValue *p2) {
  ptrdiff_t result = savestack(L, res);
  setobj2s(L, L->top, f);
  setobj2s(L, L->top+1, p1);
  setobj2s(L, L->top+2, p2);
  luaD_checkstack(L, 3);
  L->top += 3;
  luaD_call(L, L->top - 3, 1);
  res = restorestack(L, result);  /* the stack may have moved */
  L->top--;
  setobjs2s(L, res, L->top);
}

static void callTM (lua_State *L, const TValue *f, const TValue *p1,
                    const TValue *p2, const TValue *p3) {
  setobj2s(L, L->top, f);
  setobj2s(L, L->top+1, p1);
  setobj2s(L, L->top+2, p2);
  setobj2s(L, L->top+3, p3);
  luaD_checkstack(L, 4);
  L->top += 4;
  luaD_call(L, L->top - 4, 0);
}

void luaV_gettable (lua_State *L, const TValue *t, TValue *key, StkId val) {
  int loop;
  for (loop = 0; loop < MAXTAGLOOP; loop++) {
    const TValue *tm;
    if (ttistable(t)) {
      Table *h = hvalue(t);
      const TValue *res = luaH_get(h, key);
      if (!ttisnil(res) ||
          (tm = fasttm(L, h->metatable, TM_INDEX)) == NULL) {
        setobj2s(L, val, res);
        return;
      }
    }
    else if (ttisnil(tm = luaT_gettmbyobj(L, t, TM_INDEX)))
      luaG_typeerror(L, t, "index");
    if (ttisfunction(tm)) {
      callTMres(L, val, tm, t, key);
      return;
    }
    t = tm;  /* index the metamethod's table in turn */
  }
  luaG_runerror(L, "loop in gettable");
}

void luaV_settable (lua_State *L, const TValue *t, TValue *key, StkId val) {
  int loop;
  TValue temp;
  for (loop = 0; loop < MAXTAGLOOP; loop++) {
    const TValue *tm;
    if (ttistable(t)) {
      Table *h = hvalue(t);
      TValue *oldval = luaH_set(L, h, key);
      if (!ttisnil(oldval) ||
          (tm = fasttm(L, h->metatable, TM_NEWINDEX)) == NULL) {
        setobj2t(L, oldval, val);
        h->flags = 0;  /* the table may now hold metamethods */
        luaC_barriert(L, h, val);
        return;
      }
    }
    else if (ttisnil(tm = luaT_gettmbyobj(L, t, TM_NEWINDEX)))
      luaG_typeerror(L, t, "index");
    if (ttisfunction(tm)) {
      callTM(L, tm, t, key, val);
      return;
    }
    setobj(L, &temp, tm);  /* a copy: the table holding tm may be resized */
    t = &temp;
  }
  luaG_runerror(L, "loop in settable");
}

/* the event's metamethod of the first operand, else of the second */
static int call_binTM (lua_State *L, const TValue *p1, const TValue *p2,
                       StkId res, TMS event) {
  const TValue *tm = luaT_gettmbyobj(L, p1, event);
  if (ttisnil(tm))
    tm = luaT_gettmbyobj(L, p2, event);
  if (ttisnil(tm)) return 0;
  callTMres(L, res, tm, p1, p2);
  return 1;
}

static const TValue *get_compTM (lua_State *L, Table *mt1, Table *mt2,
                                  TMS event) {
  const TValue *tm1 = fasttm(L, mt1, event);
  const TValue *tm2;
  if (tm1 == NULL) return NULL;
  if (mt1 == mt2) return tm1;
  tm2 = fasttm(L, mt2, event);
  if (tm2 == NULL) return NULL;
  if (luaO_rawequalObj(tm1, tm2))  /* both operands agree on it */
    return tm1;
  return NULL;
}

static int call_orderTM (lua_State *L, const TValue *p1, const TValue *p2,
                         TMS event) {
  const TValue *tm1 = luaT_gettmbyobj(L, p1, event);
  const TValue *tm2;
  if (ttisnil(tm1)) return -1;
  tm2 = luaT_gettmbyobj(L, p2, event);
  if (!luaO_rawequalObj(tm1, tm2))
    return -1;
  callTMres(L, L->top, tm1, p1, p2);
  return !l_isfalse(L->top);
}

/* strcoll over strings that may hold embedded zeros */
static int l_strcmp (const TString *ls, const TString *rs) {
  const char *l = getstr(ls);
  size_t ll = ls->tsv.len;
  const char *r = getstr(rs);
  size_t lr = rs->tsv.len;
  for (;;) {
    int temp = strcoll(l, r);
    if (temp != 0) return temp;
    else {  /* equal up to a zero byte */
      size_t len = strlen(l);
      if (len == lr)
        return (len == ll) ? 0 : 1;
      else if (len == ll)
        return -1;
      len++;  /* compare the parts after the zero */
      l += len; ll -= len; r += len; lr -= len;
    }
  }
}

int luaV_lessthan (lua_State *L, const TValue *l, const TValue *r) {
  int res;
  if (ttype(l) != ttype(r))
    return luaG_ordererror(L, l, r);
  else if (ttisnumber(l))
    return luai_numlt(nvalue(l), nvalue(r));
  else if (ttisstring(l))
    return l_strcmp(rawtsvalue(l), rawtsvalue(r)) < 0;
  else if ((res = call_orderTM(L, l, r, TM_LT)) != -1)
    return res;
  return luaG_ordererror(L, l, r);
}

static int lessequal (lua_State *L, const TValue *l, const TValue *r) {
  int res;
  if (ttype(l) != ttype(r))
    return luaG_ordererror(L, l, r);
  else if (ttisnumber(l))
    return luai_numle(nvalue(l), nvalue(r));
  else if (ttisstring(l))
    return l_strcmp(rawtsvalue(l), rawtsvalue(r)) <= 0;
  else if ((res = call_orderTM(L, l, r, TM_LE)) != -1)
    return res;
  else if ((res = call_orderTM(L, r, l, TM_LT)) != -1)  /* a <= b is not b < a */
    return !res;
  return luaG_ordererror(L, l, r);
}

int luaV_equalval (lua_State *L, const TValue *t1, const TValue *t2) {
  const TValue *tm;
  lua_assert(ttype(t1) == ttype(t2));
  switch (ttype(t1)) {
    case LUA_TNIL: return 1;
    case LUA_TNUMBER: return luai_numeq(nvalue(t1), nvalue(t2));
    case LUA_TBOOLEAN: return bvalue(t1) == bvalue(t2);  /* true is 1 */
    case LUA_TLIGHTUSERDATA: return pvalue(t1) == pvalue(t2);
    case LUA_TUSERDATA: {
      if (uvalue(t1) == uvalue(t2)) return 1;
      tm = get_compTM(L, uvalue(t1)->metatable, uvalue(t2)->metatable,
                         TM_EQ);
      break;
    }
    case LUA_TTABLE: {
      if (hvalue(t1) == hvalue(t2)) return 1;
      tm = get_compTM(L, hvalue(t1)->metatable, hvalue(t2)->metatable, TM_EQ);
      break;
    }
    default: return gcvalue(t1) == gcvalue(t2);
  }
  if (tm == NULL) return 0;
  callTMres(L, L->top, tm, t1, t2);
  return !l_isfalse(L->top);
}

void luaV_concat (lua_State *L, int total, int last) {
  do {
    StkId top = L->base + last + 1;
    int n = 2;  /* elements handled in this pass, at least two */
    if (!(ttisstring(top-2) || ttisnumber(top-2)) || !tostring(L, top-1)) {
      if (!call_binTM(L, top-2, top-1, top-2, TM_CONCAT))
        luaG_concaterror(L, top-2, top-1);
    } else if (tsvalue(top-1)->len == 0)  /* the first operand, as string */
      (void)tostring(L, top - 2);
    else {
      /* join as many consecutive strings as there are */
      size_t tl = tsvalue(top-1)->len;
      char *buffer;
      int i;
      for (n = 1; n < total && tostring(L, top-n-1); n++) {
        size_t l = tsvalue(top-n-1)->len;
        if (l >= MAX_SIZET - tl) luaG_runerror(L, "string length overflow");
        tl += l;
      }
      buffer = luaZ_openspace(L, &G(L)->buff, tl);
      tl = 0;
      for (i = n; i > 0; i--) {
        size_t l = tsvalue(top-i)->len;
        memcpy(buffer+tl, svalue(top-i), l);
        tl += l;
      }
      setsvalue2s(L, top-n, luaS_newlstr(L, buffer, tl));
    }
    total -= n-1;
    last -= n-1;
  } while (total > 1);
}

/* arithmetic on operands that are not both numbers */
static void Arith (lua_State *L, StkId ra, const TValue *rb,
                   const TValue *rc, TMS op) {
  TValue tempb, tempc;
  const TValue *b, *c;
  if ((b = luaV_tonumber(rb, &tempb)) != NULL &&
      (c = luaV_tonumber(rc, &tempc)) != NULL) {
    lua_Number nb = nvalue(b), nc = nvalue(c);
    switch (op) {
      case TM_ADD: setnvalue(ra, luai_numadd(nb, nc)); break;
      case TM_SUB: setnvalue(ra, luai_numsub(nb, nc)); break;
      case TM_MUL: setnvalue(ra, luai_nummul(nb, nc)); break;
      case TM_DIV: setnvalue(ra, luai_numdiv(nb, nc)); break;
      case TM_MOD: setnvalue(ra, luai_nummod(nb, nc)); break;
      case TM_POW: setnvalue(ra, luai_numpow(nb, nc)); break;
      case TM_UNM: setnvalue(ra, luai_numunm(nb)); break;
      case TM_INTDIV: setnvalue(ra, vt_lua_intdiv(nb, nc)); break;
      default: lua_assert(0); break;
    }
  }
  else if (!call_binTM(L, rb, rc, ra, op))
    luaG_aritherror(L, rb, rc);
}

/*
** The operand a bitwise error names: the first, unless that one converts
** to a number.
*/
static void bitwise_error (lua_State *L, const TValue *p1, const TValue *p2) {
  TValue temp;
  if (luaV_tonumber(p1, &temp) == NULL)
    p2 = p1;
  luaG_typeerror(L, p2, "perform bitwise operation on");
}

/*
** Bitwise operation on operands that are not both numbers: numeral
** strings convert, otherwise the event's metamethod decides.
*/
static void Bitwise (lua_State *L, StkId ra, const TValue *rb,
                     const TValue *rc, TMS op) {
  TValue tempb, tempc;
  const TValue *b, *c;
  if ((b = luaV_tonumber(rb, &tempb)) != NULL &&
      (c = luaV_tonumber(rc, &tempc)) != NULL) {
    lua_Number nb = nvalue(b), nc = nvalue(c);
    switch (op) {
      case TM_OR: setnvalue(ra, vt_lua_bor(nb, nc)); break;
      case TM_AND: setnvalue(ra, vt_lua_band(nb, nc)); break;
      case TM_XOR: setnvalue(ra, vt_lua_bxor(nb, nc)); break;
      case TM_SHL: setnvalue(ra, vt_lua_shl(nb, nc)); break;
      case TM_SHR: setnvalue(ra, vt_lua_shr(nb, nc)); break;
      case TM_NOT: setnvalue(ra, vt_lua_bnot(nb)); break;
      default: lua_assert(0); break;
    }
  }
  else if (!call_binTM(L, rb, rc, ra, op))
    bitwise_error(L, rb, rc);
}

/* reads the global named key of the function's environment into val */
static void getglobal (lua_State *L, LClosure *cl, TValue *key, StkId val) {
  TValue g;
  sethvalue(L, &g, cl->env);
  luaV_gettable(L, &g, key, val);
}

/* sets the global named key of the function's environment to val */
static void setglobal (lua_State *L, LClosure *cl, TValue *key, StkId val) {
  TValue g;
  sethvalue(L, &g, cl->env);
  luaV_settable(L, &g, key, val);
}

#define runtime_check(L, c)	{ if (!(c)) vmnext(); }

#define RA(i)	(base+GETARG_A(i))
/* to be used after possible stack reallocation */
#define RB(i)	check_exp(getBMode(GET_OPCODE(i)) == OpArgR, base+GETARG_B(i))
#define RC(i)	check_exp(getCMode(GET_OPCODE(i)) == OpArgR, base+GETARG_C(i))
#define RKB(i)	check_exp(getBMode(GET_OPCODE(i)) == OpArgK, \
	ISK(GETARG_B(i)) ? k+INDEXK(GETARG_B(i)) : base+GETARG_B(i))
#define RKC(i)	check_exp(getCMode(GET_OPCODE(i)) == OpArgK, \
	ISK(GETARG_C(i)) ? k+INDEXK(GETARG_C(i)) : base+GETARG_C(i))
#define KBx(i)	check_exp(getBMode(GET_OPCODE(i)) == OpArgK, k+GETARG_Bx(i))

#define dojump(L,pc,i)	{(pc) += (i); luai_threadyield(L);}

/* for code that may raise errors, call, or move the stack */
#define Protect(x)	{ L->savedpc = pc; {x;}; base = L->base; }

/* number operands are computed in place; the rest goes to `slow' */
#define binary_op(op,tm,slow) { \
        TValue *rb = RKB(i); \
        TValue *rc = RKC(i); \
        if (ttisnumber(rb) && ttisnumber(rc)) { \
          lua_Number nb = nvalue(rb), nc = nvalue(rc); \
          setnvalue(ra, op(nb, nc)); \
        } \
        else \
          Protect(slow(L, ra, rb, rc, tm)); \
      }

#define arith_op(op,tm)	binary_op(op, tm, Arith)
#define bitwise_op(op,tm)	binary_op(op, tm, Bitwise)

/*
** Threaded dispatch: each handler ends by fetching the next instruction and
** jumping to its handler through the label table (computed goto), so every
** opcode has its own indirect branch for the predictor to learn. The loop's
** locals are few and scalar, which keeps its frame small in every build
** (with the sanitizers on too); values whose address is taken live in the
** helpers the handlers call, never here.
*/
#define vmcase(op)	L_##op:
#define vm_unlikely(x)	__builtin_expect(!!(x), 0)

/*
** Fetches the next instruction and jumps to its handler; with line or
** count hooks set it goes through the one shared hook step first.
*/
#define vmnext() { \
  i = *pc++; \
  if (vm_unlikely(L->hookmask & (LUA_MASKLINE | LUA_MASKCOUNT))) \
    goto hooks; \
  vmdispatch(); \
}

/* calls below may reallocate the stack and invalidate `ra' */
#define vmdispatch() { \
  ra = RA(i); \
  lua_assert(base == L->base && L->base == L->ci->base); \
  lua_assert(base <= L->top && L->top <= L->stack + L->stacksize); \
  lua_assert(L->top == L->ci->top || luaG_checkopenop(i)); \
  goto *dispatch[GET_OPCODE(i)]; \
}

void luaV_execute (lua_State *L, int nexeccalls) {
  static const void *const dispatch[] = {
    [OP_MOVE] = &&L_OP_MOVE, [OP_LOADK] = &&L_OP_LOADK,
    [OP_LOADBOOL] = &&L_OP_LOADBOOL, [OP_LOADNIL] = &&L_OP_LOADNIL,
    [OP_GETUPVAL] = &&L_OP_GETUPVAL, [OP_GETGLOBAL] = &&L_OP_GETGLOBAL,
    [OP_GETTABLE] = &&L_OP_GETTABLE, [OP_SETGLOBAL] = &&L_OP_SETGLOBAL,
    [OP_SETUPVAL] = &&L_OP_SETUPVAL, [OP_SETTABLE] = &&L_OP_SETTABLE,
    [OP_NEWTABLE] = &&L_OP_NEWTABLE, [OP_SELF] = &&L_OP_SELF,
    [OP_ADD] = &&L_OP_ADD, [OP_SUB] = &&L_OP_SUB, [OP_MUL] = &&L_OP_MUL,
    [OP_DIV] = &&L_OP_DIV, [OP_MOD] = &&L_OP_MOD, [OP_POW] = &&L_OP_POW,
    [OP_BOR] = &&L_OP_BOR, [OP_BAND] = &&L_OP_BAND, [OP_BXOR] = &&L_OP_BXOR,
    [OP_BLSHFT] = &&L_OP_BLSHFT, [OP_BRSHFT] = &&L_OP_BRSHFT,
    [OP_BNOT] = &&L_OP_BNOT, [OP_INTDIV] = &&L_OP_INTDIV,
    [OP_UNM] = &&L_OP_UNM, [OP_NOT] = &&L_OP_NOT, [OP_LEN] = &&L_OP_LEN,
    [OP_CONCAT] = &&L_OP_CONCAT, [OP_JMP] = &&L_OP_JMP, [OP_EQ] = &&L_OP_EQ,
    [OP_LT] = &&L_OP_LT, [OP_LE] = &&L_OP_LE, [OP_TEST] = &&L_OP_TEST,
    [OP_TESTSET] = &&L_OP_TESTSET, [OP_CALL] = &&L_OP_CALL,
    [OP_TAILCALL] = &&L_OP_TAILCALL, [OP_RETURN] = &&L_OP_RETURN,
    [OP_FORLOOP] = &&L_OP_FORLOOP, [OP_FORPREP] = &&L_OP_FORPREP,
    [OP_TFORLOOP] = &&L_OP_TFORLOOP, [OP_SETLIST] = &&L_OP_SETLIST,
    [OP_CLOSE] = &&L_OP_CLOSE, [OP_CLOSURE] = &&L_OP_CLOSURE,
    [OP_VARARG] = &&L_OP_VARARG
  };
  /* one label per opcode: a missing entry would be a null jump target */
  _Static_assert(sizeof(dispatch) / sizeof(dispatch[0]) == NUM_OPCODES,
                 "every opcode needs its handler in the dispatch table");
  LClosure *cl;
  StkId base;
  TValue *k;
  const Instruction *pc;
  Instruction i;
  StkId ra;
 reentry:  /* a Lua function called from here continues in this loop */
  lua_assert(isLua(L->ci));
  pc = L->savedpc;
  cl = &clvalue(L->ci->func)->l;
  base = L->base;
  k = cl->p->k;
  vmnext();
 hooks:  /* instruction i, at pc - 1, runs after the hooks */
  if (--L->hookcount == 0 || L->hookmask & LUA_MASKLINE) {
    traceexec(L, pc);
    if (L->status == LUA_YIELD) {  /* the hook yielded */
      L->savedpc = pc - 1;
      return;
    }
    base = L->base;
  }
  vmdispatch();
  vmcase(OP_MOVE) {
    setobjs2s(L, ra, RB(i));
    vmnext();
  }
  vmcase(OP_LOADK) {
    setobj2s(L, ra, KBx(i));
    vmnext();
  }
  vmcase(OP_LOADBOOL) {
    setbvalue(ra, GETARG_B(i));
    if (GETARG_C(i)) pc++;
    vmnext();
  }
  vmcase(OP_LOADNIL) {
    TValue *rb = RB(i);
    do {
      setnilvalue(rb--);
    } while (rb >= ra);
    vmnext();
  }
  vmcase(OP_GETUPVAL) {
    int b = GETARG_B(i);
    setobj2s(L, ra, cl->upvals[b]->v);
    vmnext();
  }
  vmcase(OP_GETGLOBAL) {
    lua_assert(ttisstring(KBx(i)));
    Protect(getglobal(L, cl, KBx(i), ra));
    vmnext();
  }
  vmcase(OP_GETTABLE) {
    Protect(luaV_gettable(L, RB(i), RKC(i), ra));
    vmnext();
  }
  vmcase(OP_SETGLOBAL) {
    lua_assert(ttisstring(KBx(i)));
    Protect(setglobal(L, cl, KBx(i), ra));
    vmnext();
  }
  vmcase(OP_SETUPVAL) {
    UpVal *uv = cl->upvals[GETARG_B(i)];
    setobj(L, uv->v, ra);
    luaC_barrier(L, uv, ra);
    vmnext();
  }
  vmcase(OP_SETTABLE) {
    Protect(luaV_settable(L, ra, RKB(i), RKC(i)));
    vmnext();
  }
  vmcase(OP_NEWTABLE) {
    int b = GETARG_B(i);
    int c = GETARG_C(i);
    sethvalue(L, ra, luaH_new(L, luaO_fb2int(b), luaO_fb2int(c)));
    Protect(luaC_checkGC(L));
    vmnext();
  }
  vmcase(OP_SELF) {
    StkId rb = RB(i);
    setobjs2s(L, ra+1, rb);
    Protect(luaV_gettable(L, rb, RKC(i), ra));
    vmnext();
  }
  vmcase(OP_ADD) {
    arith_op(luai_numadd, TM_ADD);
    vmnext();
  }
  vmcase(OP_SUB) {
    arith_op(luai_numsub, TM_SUB);
    vmnext();
  }
  vmcase(OP_MUL) {
    arith_op(luai_nummul, TM_MUL);
    vmnext();
  }
  vmcase(OP_DIV) {
    arith_op(luai_numdiv, TM_DIV);
    vmnext();
  }
  vmcase(OP_MOD) {
    arith_op(luai_nummod, TM_MOD);
    vmnext();
  }
  vmcase(OP_POW) {
    arith_op(luai_numpow, TM_POW);
    vmnext();
  }
  vmcase(OP_BOR) {
    bitwise_op(vt_lua_bor, TM_OR);
    vmnext();
  }
  vmcase(OP_BAND) {
    bitwise_op(vt_lua_band, TM_AND);
    vmnext();
  }
  vmcase(OP_BXOR) {
    bitwise_op(vt_lua_bxor, TM_XOR);
    vmnext();
  }
  vmcase(OP_BLSHFT) {
    bitwise_op(vt_lua_shl, TM_SHL);
    vmnext();
  }
  vmcase(OP_BRSHFT) {
    bitwise_op(vt_lua_shr, TM_SHR);
    vmnext();
  }
  vmcase(OP_BNOT) {
    TValue *rb = RB(i);
    if (ttisnumber(rb)) {
      lua_Number nb = nvalue(rb);
      setnvalue(ra, vt_lua_bnot(nb));
    }
    else {
      Protect(Bitwise(L, ra, rb, rb, TM_NOT));
    }
    vmnext();
  }
  vmcase(OP_INTDIV) {
    arith_op(vt_lua_intdiv, TM_INTDIV);
    vmnext();
  }
  vmcase(OP_UNM) {
    TValue *rb = RB(i);
    if (ttisnumber(rb)) {
      lua_Number nb = nvalue(rb);
      setnvalue(ra, luai_numunm(nb));
    }
    else {
      Protect(Arith(L, ra, rb, rb, TM_UNM));
    }
    vmnext();
  }
  vmcase(OP_NOT) {
    int res = l_isfalse(RB(i));  /* before ra may be overwritten */
    setbvalue(ra, res);
    vmnext();
  }
  vmcase(OP_LEN) {
    const TValue *rb = RB(i);
    switch (ttype(rb)) {
      case LUA_TTABLE: {
        setnvalue(ra, cast_num(luaH_getn(hvalue(rb))));
        break;
      }
      case LUA_TSTRING: {
        setnvalue(ra, cast_num(tsvalue(rb)->len));
        break;
      }
      default: {
        Protect(
          if (!call_binTM(L, rb, luaO_nilobject, ra, TM_LEN))
            luaG_typeerror(L, rb, "get length of");
        )
      }
    }
    vmnext();
  }
  vmcase(OP_CONCAT) {
    int b = GETARG_B(i);
    int c = GETARG_C(i);
    Protect(luaV_concat(L, c-b+1, c); luaC_checkGC(L));
    setobjs2s(L, RA(i), base+b);
    vmnext();
  }
  vmcase(OP_JMP) {
    dojump(L, pc, GETARG_sBx(i));
    vmnext();
  }
  vmcase(OP_EQ) {
    TValue *rb = RKB(i);
    TValue *rc = RKC(i);
    Protect(
      if (equalobj(L, rb, rc) == GETARG_A(i))
        dojump(L, pc, GETARG_sBx(*pc));
    )
    pc++;
    vmnext();
  }
  vmcase(OP_LT) {
    Protect(
      if (luaV_lessthan(L, RKB(i), RKC(i)) == GETARG_A(i))
        dojump(L, pc, GETARG_sBx(*pc));
    )
    pc++;
    vmnext();
  }
  vmcase(OP_LE) {
    Protect(
      if (lessequal(L, RKB(i), RKC(i)) == GETARG_A(i))
        dojump(L, pc, GETARG_sBx(*pc));
    )
    pc++;
    vmnext();
  }
  vmcase(OP_TEST) {
    if (l_isfalse(ra) != GETARG_C(i))
      dojump(L, pc, GETARG_sBx(*pc));
    pc++;
    vmnext();
  }
  vmcase(OP_TESTSET) {
    TValue *rb = RB(i);
    if (l_isfalse(rb) != GETARG_C(i)) {
      setobjs2s(L, ra, rb);
      dojump(L, pc, GETARG_sBx(*pc));
    }
    pc++;
    vmnext();
  }
  vmcase(OP_CALL) {
    int b = GETARG_B(i);
    int nresults = GETARG_C(i) - 1;
    if (b != 0) L->top = ra+b;  /* else the previous instruction set top */
    L->savedpc = pc;
    switch (luaD_precall(L, ra, nresults)) {
      case PCRLUA: {
        nexeccalls++;
        goto reentry;
      }
      case PCRC: {
        /* a C function has run; fix the results */
        if (nresults >= 0) L->top = L->ci->top;
        base = L->base;
        vmnext();
      }
      default: {
        return;  /* it yielded */
      }
    }
  }
  vmcase(OP_TAILCALL) {
    int b = GETARG_B(i);
    if (b != 0) L->top = ra+b;
    L->savedpc = pc;
    lua_assert(GETARG_C(i) - 1 == LUA_MULTRET);
    switch (luaD_precall(L, ra, LUA_MULTRET)) {
      case PCRLUA: {
        /* the called function takes the place of the caller's frame */
        CallInfo *ci = L->ci - 1;
        int aux;
        StkId func = ci->func;
        StkId pfunc = (ci+1)->func;
        if (L->openupval) luaF_close(L, ci->base);
        L->base = ci->base = ci->func + ((ci+1)->base - pfunc);
        for (aux = 0; pfunc+aux < L->top; aux++)
          setobjs2s(L, func+aux, pfunc+aux);
        ci->top = L->top = func+aux;
        lua_assert(L->top == L->base + clvalue(func)->l.p->maxstacksize);
        ci->savedpc = L->savedpc;
        ci->tailcalls++;  /* for tracebacks */
        L->ci--;
        goto reentry;
      }
      case PCRC: {
        base = L->base;
        vmnext();
      }
      default: {
        return;  /* it yielded */
      }
    }
  }
  vmcase(OP_RETURN) {
    int b = GETARG_B(i);
    if (b != 0) L->top = ra+b-1;
    if (L->openupval) luaF_close(L, base);
    L->savedpc = pc;
    b = luaD_poscall(L, ra);
    if (--nexeccalls == 0)  /* the caller is not running in this loop */
      return;
    else {
      if (b) L->top = L->ci->top;
      lua_assert(isLua(L->ci));
      lua_assert(GET_OPCODE(*((L->ci)->savedpc - 1)) == OP_CALL);
      goto reentry;
    }
  }
  vmcase(OP_FORLOOP) {
    lua_Number step = nvalue(ra+2);
    lua_Number idx = luai_numadd(nvalue(ra), step);
    lua_Number limit = nvalue(ra+1);
    if (luai_numlt(0, step) ? luai_numle(idx, limit)
                            : luai_numle(limit, idx)) {
      dojump(L, pc, GETARG_sBx(i));
      setnvalue(ra, idx);  /* internal index */
      setnvalue(ra+3, idx);  /* the loop variable */
    }
    vmnext();
  }
  vmcase(OP_FORPREP) {
    const TValue *init = ra;
    const TValue *plimit = ra+1;
    const TValue *pstep = ra+2;
    L->savedpc = pc;  /* for the error messages below */
    if (!tonumber(init, ra))
      luaG_runerror(L, LUA_QL("for") " initial value must be a number");
    else if (!tonumber(plimit, ra+1))
      luaG_runerror(L, LUA_QL("for") " limit must be a number");
    else if (!tonumber(pstep, ra+2))
      luaG_runerror(L, LUA_QL("for") " step must be a number");
    setnvalue(ra, luai_numsub(nvalue(ra), nvalue(pstep)));
    dojump(L, pc, GETARG_sBx(i));
    vmnext();
  }
  vmcase(OP_TFORLOOP) {
    StkId cb = ra + 3;  /* call base */
    setobjs2s(L, cb+2, ra+2);
    setobjs2s(L, cb+1, ra+1);
    setobjs2s(L, cb, ra);
    L->top = cb+3;  /* generator, state and control */
    Protect(luaD_call(L, cb, GETARG_C(i)));
    L->top = L->ci->top;
    cb = RA(i) + 3;  /* the stack may have moved */
    if (!ttisnil(cb)) {
      setobjs2s(L, cb-1, cb);  /* new control value */
      dojump(L, pc, GETARG_sBx(*pc));
    }
    pc++;
    vmnext();
  }
  vmcase(OP_SETLIST) {
    int n = GETARG_B(i);
    int c = GETARG_C(i);
    int last;
    Table *h;
    if (n == 0) {
      n = cast_int(L->top - ra) - 1;
      L->top = L->ci->top;
    }
    if (c == 0) c = cast_int(*pc++);
    runtime_check(L, ttistable(ra));
    h = hvalue(ra);
    last = ((c-1)*LFIELDS_PER_FLUSH) + n;
    if (last > h->sizearray)
      luaH_resizearray(L, h, last);  /* grow once for the whole block */
    for (; n > 0; n--) {
      TValue *val = ra+n;
      setobj2t(L, luaH_setnum(L, h, last--), val);
      luaC_barriert(L, h, val);
    }
    vmnext();
  }
  vmcase(OP_CLOSE) {
    luaF_close(L, ra);
    vmnext();
  }
  vmcase(OP_CLOSURE) {
    Proto *p;
    Closure *ncl;
    int nup, j;
    p = cl->p->p[GETARG_Bx(i)];
    nup = p->nups;
    ncl = luaF_newLclosure(L, nup, cl->env);
    ncl->l.p = p;
    for (j = 0; j < nup; j++, pc++) {  /* one MOVE/GETUPVAL per upvalue */
      if (GET_OPCODE(*pc) == OP_GETUPVAL)
        ncl->l.upvals[j] = cl->upvals[GETARG_B(*pc)];
      else {
        lua_assert(GET_OPCODE(*pc) == OP_MOVE);
        ncl->l.upvals[j] = luaF_findupval(L, base + GETARG_B(*pc));
      }
    }
    setclvalue(L, ra, ncl);
    Protect(luaC_checkGC(L));
    vmnext();
  }
  vmcase(OP_VARARG) {
    int b = GETARG_B(i) - 1;
    int j;
    CallInfo *ci = L->ci;
    int n = cast_int(ci->base - ci->func) - cl->p->numparams - 1;
    if (b == LUA_MULTRET) {
      Protect(luaD_checkstack(L, n));
      ra = RA(i);  /* the stack may have moved */
      b = n;
      L->top = ra + n;
    }
    for (j = 0; j < b; j++) {
      if (j < n) {
        setobjs2s(L, ra + j, ci->base - n + j);
      }
      else {
        setnilvalue(ra + j);
      }
    }
    vmnext();
  }
}
