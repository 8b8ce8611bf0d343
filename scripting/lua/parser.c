/*
** Parser of the script language: Lua 5.1's grammar, limits and messages,
** with the bitwise operators, the integer division and the unary "~" in the
** expression grammar. It drives the code generator directly (one pass).
*/
#include <string.h>

#define lparser_c
#define LUA_CORE

#include "lua.h"

#include "lcode.h"
#include "ldebug.h"
#include "ldo.h"
#include "lfunc.h"
#include "llex.h"
#include "lmem.h"
#include "lobject.h"
#include "lopcodes.h"
#include "lparser.h"
#include "lstate.h"
#include "lstring.h"
#include "ltable.h"

/* Kinds whose number of values is still open after parsing. As the last item of a list they can be
   made to yield none, one or several values through luaK_setreturns. */
#define hasmultret(k)		((k) == VCALL || (k) == VVARARG)

/* Local i lives in register i, but its debug record is found through actvar. Records in locvars
   stay after a scope ends, so two locals that used register i at different times have two records. */
#define getlocvar(fs, i)	((fs)->f->locvars[(fs)->actvar[i]])

/* Expands to a bare `if`, so do not put an `else` after it. A value equal to the limit passes. The
   limit expression is evaluated again when the check fails. */
#define checklimit(fs,v,l,m)	if ((v)>(l)) errorlimit(fs,l,m)

/* one entry per open block of the function being compiled */
typedef struct BlockCnt {
  /* The records are C locals of the parsing functions, chained through this link with fs->bl at
     the innermost one. Every enterblock therefore needs its leaveblock before the declaring
     function returns. */
  struct BlockCnt *previous;
  int breaklist;  /* jumps out of this loop */
  lu_byte nactvar;  /* active locals outside the block */
  lu_byte upval;  /* some local of the block is captured as an upvalue */
  lu_byte isbreakable;  /* the block is a loop */
} BlockCnt;

static void chunk (LexState *ls);
static void expr (LexState *ls, expdesc *v);

/*
** The token after a function body was anchored in the finished function's
** constant table; anchor it again in the enclosing one.
*/
static void anchor_token (LexState *ls) {
  /* Only these two kinds of token hold a string in the seminfo union; for a number the same bytes
     are a lua_Number. After the main function the token is TK_EOS, so nothing is anchored, which
     matters because ls->fs is NULL by then. */
  if (ls->t.token == TK_NAME || ls->t.token == TK_STRING) {
    TString *ts = ls->t.seminfo.ts;
    luaX_newstring(ls, getstr(ts), ts->tsv.len);
  }
}

/* Does not return: luaX_syntaxerror ends in luaD_throw. Callers such as check rely on this and
   have no recovery path. */
static void error_expected (LexState *ls, int token) {
  luaX_syntaxerror(ls,
      luaO_pushfstring(ls->L, LUA_QS " expected", luaX_token2str(ls, token)));
}

static void errorlimit (FuncState *fs, int limit, const char *what) {
  /* A linedefined of 0 stands for the main chunk; body stores the starting line for nested
     functions. */
  const char *msg = (fs->f->linedefined == 0) ?
    luaO_pushfstring(fs->L, "main function has more than %d %s", limit, what) :
    luaO_pushfstring(fs->L, "function at line %d has more than %d %s",
                            fs->f->linedefined, limit, what);
  /* Token 0 leaves out the "near ..." part of the message, since the current token is not what
     broke the limit. */
  luaX_lexerror(fs->ls, msg, 0);
}

/* For optional tokens: it advances on a match and otherwise leaves the token for the caller to try
   something else. check demands a token without consuming it, and checknext demands and consumes
   it. */
static int testnext (LexState *ls, int c) {
  if (ls->t.token == c) {
    luaX_next(ls);
    return 1;
  }
  return 0;
}

static void check (LexState *ls, int c) {
  if (ls->t.token != c)
    error_expected(ls, c);
}

static void checknext (LexState *ls, int c) {
  check(ls, c);
  luaX_next(ls);
}

#define check_condition(ls,c,msg)	{ if (!(c)) luaX_syntaxerror(ls, msg); }

/* the closing token of a construct, naming the opening one when far away */
static void check_match (LexState *ls, int what, int who, int where) {
  if (!testnext(ls, what)) {
    if (where == ls->linenumber)
      error_expected(ls, what);
    else {
      luaX_syntaxerror(ls, luaO_pushfstring(ls->L,
             LUA_QS " expected (to close " LUA_QS " at line %d)",
              luaX_token2str(ls, what), luaX_token2str(ls, who), where));
    }
  }
}

static TString *str_checkname (LexState *ls) {
  TString *ts;
  check(ls, TK_NAME);
  /* The string must be fetched before luaX_next, which overwrites ls->t. It stays alive afterwards
     because the lexer anchored it in the table of the function being compiled. */
  ts = ls->t.seminfo.ts;
  luaX_next(ls);
  return ts;
}

static void init_exp (expdesc *e, expkind k, int i) {
  /* A new expression has no pending jumps. Code that fills an expdesc without init_exp, such as
     localstat setting just VVOID, must not let the jump lists be read. */
  e->f = e->t = NO_JUMP;
  e->k = k;
  e->u.s.info = i;
}

static void codestring (LexState *ls, expdesc *e, TString *s) {
  init_exp(e, VK, luaK_stringK(ls->fs, s));
}

static void checkname (LexState *ls, expdesc *e) {
  codestring(ls, e, str_checkname(ls));
}

static int registerlocalvar (LexState *ls, TString *varname) {
  FuncState *fs = ls->fs;
  Proto *f = fs->f;
  /* The old size is kept so that the slots added by growth can be set to NULL. The prototype is
     reachable by the collector during compilation and must not hold garbage pointers. */
  int oldsize = f->sizelocvars;
  luaM_growvector(ls->L, f->locvars, fs->nlocvars, f->sizelocvars,
                  LocVar, SHRT_MAX, "too many local variables");
  while (oldsize < f->sizelocvars) f->locvars[oldsize++].varname = NULL;
  f->locvars[fs->nlocvars].varname = varname;
  /* The prototype may already have been marked in the current collection cycle, so storing a
     string in it needs the barrier or the string could be missed. */
  luaC_objbarrier(ls->L, f, varname);
  return fs->nlocvars++;
}

#define new_localvarliteral(ls,v,n) \
  new_localvar(ls, luaX_newstring(ls, "" v, (sizeof(v)/sizeof(char))-1), n)

/* declares the n-th of the locals about to become active */
static void new_localvar (LexState *ls, TString *name, int n) {
  FuncState *fs = ls->fs;
  /* Counts the locals waiting to become active as well: with 5 active and n = 2, the function
     needs room for 8. */
  checklimit(fs, fs->nactvar+n+1, LUAI_MAXVARS, "local variables");
  /* The name is recorded but nactvar is unchanged, so searchvar does not find it yet. That is why
     `local x = x` reads the outer x until adjustlocalvars runs. */
  fs->actvar[fs->nactvar+n] = cast(unsigned short, registerlocalvar(ls, name));
}

static void adjustlocalvars (LexState *ls, int nvars) {
  FuncState *fs = ls->fs;
  /* nactvar is raised first and the loop then walks the new locals upwards. With 2 active and
     nvars 3 it becomes 5, and entries 2, 3 and 4 get their startpc. */
  fs->nactvar = cast_byte(fs->nactvar + nvars);
  for (; nvars; nvars--) {
    getlocvar(fs, fs->nactvar - nvars).startpc = fs->pc;
  }
}

/* Ends the debug range of the locals from tolevel up at the current pc. Their registers are not
   released here; leaveblock resets freereg afterwards. */
static void removevars (LexState *ls, int tolevel) {
  FuncState *fs = ls->fs;
  while (fs->nactvar > tolevel)
    getlocvar(fs, --fs->nactvar).endpc = fs->pc;
}

static int indexupvalue (FuncState *fs, TString *name, expdesc *v) {
  int i;
  Proto *f = fs->f;
  int oldsize = f->sizeupvalues;
  for (i = 0; i < f->nups; i++) {
    /* The match is on kind and index, not on the name: two enclosing locals may share a name and
       still be different variables. */
    if (fs->upvalues[i].k == v->k && fs->upvalues[i].info == v->u.s.info) {
      lua_assert(f->upvalues[i] == name);
      return i;
    }
  }
  checklimit(fs, f->nups + 1, LUAI_MAXUPVALUES, "upvalues");
  luaM_growvector(fs->L, f->upvalues, f->nups, f->sizeupvalues,
                  TString *, MAX_INT, "");
  while (oldsize < f->sizeupvalues) f->upvalues[oldsize++] = NULL;
  f->upvalues[f->nups] = name;
  luaC_objbarrier(fs->L, f, name);
  lua_assert(v->k == VLOCAL || v->k == VUPVAL);
  /* Kind and index tell where the enclosing function finds the value when it creates the closure:
     in one of its registers (VLOCAL) or among its own upvalues (VUPVAL). pushclosure turns them
     into code. */
  fs->upvalues[f->nups].k = cast_byte(v->k);
  fs->upvalues[f->nups].info = cast_byte(v->u.s.info);
  return f->nups++;
}

static int searchvar (FuncState *fs, TString *n) {
  int i;
  /* Searching from the newest local down makes an inner declaration hide an outer one of the same
     name. Comparing pointers is enough because Lua interns its strings. */
  for (i = fs->nactvar-1; i >= 0; i--) {
    if (n == getlocvar(fs, i).varname)
      return i;
  }
  return -1;
}

/* the block that declared local `level' must close its upvalues */
static void markupval (FuncState *fs, int level) {
  /* For level 3 and blocks that began with 5 and 2 active locals, the first is skipped and the
     second is marked. A local declared outside any block, such as a parameter, leaves bl NULL and
     marks nothing. */
  BlockCnt *bl = fs->bl;
  while (bl && bl->nactvar > level) bl = bl->previous;
  if (bl) bl->upval = 1;
}

static int singlevaraux (FuncState *fs, TString *n, expdesc *var, int base) {
  if (fs == NULL) {  /* not found in any function: a global */
    init_exp(var, VGLOBAL, NO_REG);
    return VGLOBAL;
  }
  else {
    int v = searchvar(fs, n);
    if (v >= 0) {
      init_exp(var, VLOCAL, v);
      if (!base)
        markupval(fs, v);  /* seen from an inner function */
      return VLOCAL;
    }
    /* The search moves outwards, and upvalues are created as the recursion unwinds. If x is in
       register 2 of A and is used in C, nested in B, nested in A, then B first records (VLOCAL, 2)
       and C records (VUPVAL, B's index). Each function in between thus passes the variable on. */
    if (singlevaraux(fs->prev, n, var, 0) == VGLOBAL)
      return VGLOBAL;
    var->u.s.info = indexupvalue(fs, n, var);
    var->k = VUPVAL;
    return VUPVAL;
  }
}

static void singlevar (LexState *ls, expdesc *var) {
  TString *varname = str_checkname(ls);
  FuncState *fs = ls->fs;
  /* For a global, the NO_REG placeholder is replaced by the constant index of the name, which has
     to belong to the function doing the access. */
  if (singlevaraux(fs, varname, var, 1) == VGLOBAL)
    var->u.s.info = luaK_stringK(fs, varname);
}

/* makes nexps values (the last one e) fill nvars places */
static void adjust_assign (LexState *ls, int nvars, int nexps, expdesc *e) {
  FuncState *fs = ls->fs;
  /* In `local a, b, c = f()` this is 2, and counting the call makes 3: the call is set to three
     results. Its first register is already reserved by funcargs, so two more are reserved. A
     negative count for a call, as in `local a = 1, f()`, is handled below as well. */
  int extra = nvars - nexps;
  if (hasmultret(e->k)) {
    extra++;  /* the call itself counts */
    if (extra < 0) extra = 0;
    luaK_setreturns(fs, e, extra);
    if (extra > 1) luaK_reserveregs(fs, extra-1);
  }
  else {
    /* VVOID means there was no expression at all, as in `local a`. Otherwise the last value is put
       next to the earlier ones, so the nils that follow fill the remaining consecutive registers. */
    if (e->k != VVOID) luaK_exp2nextreg(fs, e);
    if (extra > 0) {
      int reg = fs->freereg;
      luaK_reserveregs(fs, extra);
      luaK_nil(fs, reg, extra);
    }
  }
}

/* nesting of syntax levels shares the C-call counter and its limit */
static void enterlevel (LexState *ls) {
  /* Guards the C stack against deep recursion in subexpr and chunk. On the normal path each call
     must be matched by leavelevel, or the shared counter would stay too high. */
  if (++ls->L->nCcalls > LUAI_MAXCCALLS)
    luaX_lexerror(ls, "chunk has too many syntax levels", 0);
}

#define leavelevel(ls)	((ls)->L->nCcalls--)

static void enterblock (FuncState *fs, BlockCnt *bl, lu_byte isbreakable) {
  bl->breaklist = NO_JUMP;
  bl->isbreakable = isbreakable;
  bl->nactvar = fs->nactvar;
  bl->upval = 0;
  bl->previous = fs->bl;
  fs->bl = bl;
  /* Blocks may be entered only when no temporary is in use, so that registers 0 to nactvar-1 hold
     exactly the active locals. */
  lua_assert(fs->freereg == fs->nactvar);
}

static void leaveblock (FuncState *fs) {
  BlockCnt *bl = fs->bl;
  fs->bl = bl->previous;
  /* Ends the locals before OP_CLOSE is emitted, while bl->nactvar still names the first register
     of the block, from which the close has to start. */
  removevars(fs->ls, bl->nactvar);
  if (bl->upval)
    luaK_codeABC(fs, OP_CLOSE, bl->nactvar, 0, 0);
  /* a block either scopes captured locals or is a loop, never both */
  lua_assert(!bl->isbreakable || !bl->upval);
  lua_assert(bl->nactvar == fs->nactvar);
  fs->freereg = fs->nactvar;
  /* Breaks land here, on whatever is emitted next. For a loop this must come after its backward
     jump, or a break would run into that jump. */
  luaK_patchtohere(fs, bl->breaklist);
}

static void pushclosure (LexState *ls, FuncState *func, expdesc *v) {
  FuncState *fs = ls->fs;
  Proto *f = fs->f;
  int oldsize = f->sizep;
  int i;
  luaM_growvector(ls->L, f->p, fs->np, f->sizep, Proto *,
                  MAXARG_Bx, "constant table overflow");
  while (oldsize < f->sizep) f->p[oldsize++] = NULL;
  f->p[fs->np++] = func->f;
  luaC_objbarrier(ls->L, f, func->f);
  /* The destination register is left as 0; VRELOCABLE means it is filled in once the expression is
     given a place. */
  init_exp(v, VRELOCABLE, luaK_codeABx(fs, OP_CLOSURE, 0, fs->np-1));
  /* One extra instruction word per upvalue follows OP_CLOSURE, in upvalue order. The interpreter
     reads these words as part of creating the closure: OP_MOVE captures a register of this
     function, OP_GETUPVAL shares one of its upvalues. */
  for (i = 0; i < func->f->nups; i++) {
    OpCode o = (func->upvalues[i].k == VLOCAL) ? OP_MOVE : OP_GETUPVAL;
    luaK_codeABC(fs, o, 0, func->upvalues[i].info, 0);
  }
}

/* Starts a function in a FuncState owned by the caller and makes it the current one. The FuncState
   must outlive close_func, because body still reads its upvalues and prototype in pushclosure. */
static void open_func (LexState *ls, FuncState *fs) {
  lua_State *L = ls->L;
  Proto *f = luaF_newproto(L);
  fs->f = f;
  fs->prev = ls->fs;
  fs->ls = ls;
  fs->L = L;
  /* From here luaX_newstring anchors strings through this function, so no token may be read until
     fs->h has been created below. */
  ls->fs = fs;
  fs->pc = 0;
  fs->lasttarget = -1;
  fs->jpc = NO_JUMP;
  fs->freereg = 0;
  fs->nk = 0;
  fs->np = 0;
  fs->nlocvars = 0;
  fs->nactvar = 0;
  fs->bl = NULL;
  f->source = ls->source;
  f->maxstacksize = 2;  /* registers 0 and 1 are always valid */
  fs->h = luaH_new(L, 0, 0);
  /* the constant lookup table and the prototype stay on the stack (and so
     out of the collector's reach) while the function is compiled */
  sethvalue2s(L, L->top, fs->h);
  incr_top(L);
  setptvalue2s(L, L->top, f);
  incr_top(L);
}

static void close_func (LexState *ls) {
  lua_State *L = ls->L;
  FuncState *fs = ls->fs;
  Proto *f = fs->f;
  removevars(ls, 0);
  /* A final return is emitted even after an explicit one, so execution cannot run past the end of
     the code. */
  luaK_ret(fs, 0, 0);
  /* The arrays grew in steps and are now cut to the used length. Each size field is updated right
     after its array because the reallocation macro takes the old size from it. */
  luaM_reallocvector(L, f->code, f->sizecode, fs->pc, Instruction);
  f->sizecode = fs->pc;
  luaM_reallocvector(L, f->lineinfo, f->sizelineinfo, fs->pc, int);
  f->sizelineinfo = fs->pc;
  luaM_reallocvector(L, f->k, f->sizek, fs->nk, TValue);
  f->sizek = fs->nk;
  luaM_reallocvector(L, f->p, f->sizep, fs->np, Proto *);
  f->sizep = fs->np;
  luaM_reallocvector(L, f->locvars, f->sizelocvars, fs->nlocvars, LocVar);
  f->sizelocvars = fs->nlocvars;
  luaM_reallocvector(L, f->upvalues, f->sizeupvalues, f->nups, TString *);
  f->sizeupvalues = f->nups;
  lua_assert(luaG_checkcode(f));
  lua_assert(fs->bl == NULL);
  ls->fs = fs->prev;
  if (fs) anchor_token(ls);
  /* Popped last: until the current token is anchored in the enclosing function, the table on the
     stack may be what keeps its string alive. */
  L->top -= 2;
}

Proto *luaY_parser (lua_State *L, ZIO *z, Mbuffer *buff, const char *name) {
  struct LexState lexstate;
  struct FuncState funcstate;
  lexstate.buff = buff;
  luaX_setinput(L, &lexstate, z, luaS_new(L, name));
  open_func(&lexstate, &funcstate);
  funcstate.f->is_vararg = VARARG_ISVARARG;  /* a chunk takes any arguments */
  /* The first token is read after open_func because a name or string in it is anchored in that
     function's table. */
  luaX_next(&lexstate);
  chunk(&lexstate);
  /* chunk stops at any token that can close a block, so a stray `end` at the top level would
     otherwise end the program silently. */
  check(&lexstate, TK_EOS);
  close_func(&lexstate);
  lua_assert(funcstate.prev == NULL);
  lua_assert(funcstate.f->nups == 0);
  lua_assert(lexstate.fs == NULL);
  /* close_func has taken the prototype off the stack, so the caller must anchor it before the
     collector can run. */
  return funcstate.f;
}

/* ---------------------------------------------------------------------
** Grammar
** --------------------------------------------------------------------- */

/* field -> ['.' | ':'] NAME */
static void field (LexState *ls, expdesc *v) {
  FuncState *fs = ls->fs;
  expdesc key;
  /* The table goes into a register before the key is read, because an indexed access takes its
     table from a register. field expects the current token to be the separator, which the next
     line skips. */
  luaK_exp2anyreg(fs, v);
  luaX_next(ls);
  checkname(ls, &key);
  luaK_indexed(fs, v, &key);
}

/* index -> '[' expr ']' */
static void yindex (LexState *ls, expdesc *v) {
  luaX_next(ls);
  expr(ls, v);
  luaK_exp2val(ls->fs, v);
  checknext(ls, ']');
}

/* table constructors */

struct ConsControl {
  /* VVOID when none is pending. An item waits here until the next token shows whether it is the
     last one, since a final call or `...` expands to its full list of values while an earlier one
     gives a single value. */
  expdesc v;  /* last list item read */
  expdesc *t;  /* the table */
  int nh;  /* record fields so far */
  int na;  /* list items so far */
  int tostore;  /* list items not yet stored */
};

/* recfield -> (NAME | '[' exp1 ']') = exp1 */
static void recfield (LexState *ls, struct ConsControl *cc) {
  FuncState *fs = ls->fs;
  int reg = ls->fs->freereg;
  expdesc key, val;
  int rkkey;
  if (ls->t.token == TK_NAME) {
    checklimit(fs, cc->nh, MAX_INT, "items in a constructor");
    checkname(ls, &key);
  }
  else
    yindex(ls, &key);
  cc->nh++;
  checknext(ls, '=');
  /* The key is settled before the value is parsed, so it is evaluated first and its register lies
     below those of the value. */
  rkkey = luaK_exp2RK(fs, &key);
  expr(ls, &val);
  luaK_codeABC(fs, OP_SETTABLE, cc->t->u.s.info, rkkey, luaK_exp2RK(fs, &val));
  /* The pair is already stored, so its temporaries are dropped. List items waiting in lower
     registers stay untouched. */
  fs->freereg = reg;
}

static void closelistfield (FuncState *fs, struct ConsControl *cc) {
  if (cc->v.k == VVOID) return;
  luaK_exp2nextreg(fs, &cc->v);
  cc->v.k = VVOID;
  /* Flushing in groups of 50 bounds the registers a long list needs: after the 50th item SETLIST
     stores the group, and the next item starts again right above the table. */
  if (cc->tostore == LFIELDS_PER_FLUSH) {
    luaK_setlist(fs, cc->t->u.s.info, cc->na, cc->tostore);
    cc->tostore = 0;
  }
}

static void lastlistfield (FuncState *fs, struct ConsControl *cc) {
  /* Nothing is left when there were no list items, or when the last group was flushed and record
     fields alone followed. */
  if (cc->tostore == 0) return;
  if (hasmultret(cc->v.k)) {
    luaK_setmultret(fs, &cc->v);
    luaK_setlist(fs, cc->t->u.s.info, cc->na, LUA_MULTRET);
    /* For `{1, 2, f()}` na goes from 3 to 2, because the number of values f returns is known only
       at run time. */
    cc->na--;  /* the open item is not counted in the array size */
  }
  else {
    if (cc->v.k != VVOID)
      luaK_exp2nextreg(fs, &cc->v);
    luaK_setlist(fs, cc->t->u.s.info, cc->na, cc->tostore);
  }
}

static void listfield (LexState *ls, struct ConsControl *cc) {
  expr(ls, &cc->v);
  checklimit(ls->fs, cc->na, MAX_INT, "items in a constructor");
  cc->na++;
  cc->tostore++;
}

static void constructor (LexState *ls, expdesc *t) {
  FuncState *fs = ls->fs;
  int line = ls->linenumber;
  /* The sizes are unknown yet, so the instruction is emitted with zeros and its index kept; both
     operands are patched once the closing brace has been read. */
  int pc = luaK_codeABC(fs, OP_NEWTABLE, 0, 0, 0);
  struct ConsControl cc;
  cc.na = cc.nh = cc.tostore = 0;
  cc.t = t;
  init_exp(t, VRELOCABLE, pc);
  init_exp(&cc.v, VVOID, 0);
  luaK_exp2nextreg(ls->fs, t);  /* the table stays at the top of the stack */
  checknext(ls, '{');
  do {
    lua_assert(cc.v.k == VVOID || cc.tostore > 0);
    /* Tested at the start of each round, which accepts both `{}` and a separator before the
       closing brace. */
    if (ls->t.token == '}') break;
    closelistfield(fs, &cc);
    switch (ls->t.token) {
      case TK_NAME: {  /* a list item or a record field */
        /* One token cannot tell `{x}` from `{x = 1}`. The name stays current and the token after
           it is held in ls->lookahead. */
        luaX_lookahead(ls);
        if (ls->lookahead.token != '=')
          listfield(ls, &cc);
        else
          recfield(ls, &cc);
        break;
      }
      case '[': {
        recfield(ls, &cc);
        break;
      }
      default: {
        listfield(ls, &cc);
        break;
      }
    }
  } while (testnext(ls, ',') || testnext(ls, ';'));
  check_match(ls, '}', '{', line);
  lastlistfield(fs, &cc);
  /* The size hint is stored in luaO_int2fb's compact floating form, which may round it up, because
     a large count would not fit in the 9-bit field. */
  SETARG_B(fs->f->code[pc], luaO_int2fb(cc.na));
  SETARG_C(fs->f->code[pc], luaO_int2fb(cc.nh));
}

/* parlist -> [ param { ',' param } ] */
static void parlist (LexState *ls) {
  FuncState *fs = ls->fs;
  Proto *f = fs->f;
  int nparams = 0;
  f->is_vararg = 0;
  if (ls->t.token != ')') {
    do {
      switch (ls->t.token) {
        case TK_NAME: {
          new_localvar(ls, str_checkname(ls), nparams++);
          break;
        }
        case TK_DOTS: {
          luaX_next(ls);
#if defined(LUA_COMPAT_VARARG)
          /* the old `arg' table, dropped when the body uses `...' */
          new_localvarliteral(ls, "arg", nparams++);
          f->is_vararg = VARARG_HASARG | VARARG_NEEDSARG;
#endif
          f->is_vararg |= VARARG_ISVARARG;
          break;
        }
        default: luaX_syntaxerror(ls, "<name> or " LUA_QL("...") " expected");
      }
    } while (!f->is_vararg && testnext(ls, ','));
  }
  adjustlocalvars(ls, nparams);
  /* The hidden `arg` local is active but is not a declared parameter, so its flag, whose value is
     1, is subtracted. `function (a, b, ...)` has 3 active locals with it and gets numparams 2. A
     `self` is counted. */
  f->numparams = cast_byte(fs->nactvar - (f->is_vararg & VARARG_HASARG));
  luaK_reserveregs(fs, fs->nactvar);
}

/* body -> '(' parlist ')' chunk END */
static void body (LexState *ls, expdesc *e, int needself, int line) {
  FuncState new_fs;
  open_func(ls, &new_fs);
  new_fs.f->linedefined = line;
  checknext(ls, '(');
  /* `self` is activated before the list is parsed, so it takes register 0 and the written
     parameters follow it. */
  if (needself) {
    new_localvarliteral(ls, "self", 0);
    adjustlocalvars(ls, 1);
  }
  parlist(ls);
  checknext(ls, ')');
  chunk(ls);
  new_fs.f->lastlinedefined = ls->linenumber;
  check_match(ls, TK_END, TK_FUNCTION, line);
  /* Must come before pushclosure: closing restores the enclosing function as ls->fs, and the
     closure instruction belongs in that function's code. */
  close_func(ls);
  pushclosure(ls, &new_fs, e);
}

/* explist1 -> expr { ',' expr } */
static int explist1 (LexState *ls, expdesc *v) {
  int n = 1;
  expr(ls, v);
  while (testnext(ls, ',')) {
    /* Every expression but the last goes to consecutive registers with one value. The last one is
       left undischarged in v, so the caller can still choose its number of results. */
    luaK_exp2nextreg(ls->fs, v);
    expr(ls, v);
    n++;
  }
  return n;
}

static void funcargs (LexState *ls, expdesc *f) {
  FuncState *fs = ls->fs;
  expdesc args;
  int base, nparams;
  int line = ls->linenumber;
  switch (ls->t.token) {
    case '(': {
      /* A parenthesis on a later line than the previous token could start a new statement, as in
         `f` followed by `(g or h)()`, so it is rejected instead of guessed. */
      if (line != ls->lastline)
        luaX_syntaxerror(ls,"ambiguous syntax (function call x new statement)");
      luaX_next(ls);
      if (ls->t.token == ')')
        args.k = VVOID;
      else {
        explist1(ls, &args);
        luaK_setmultret(fs, &args);
      }
      check_match(ls, ')', '(', line);
      break;
    }
    case '{': {
      constructor(ls, &args);
      break;
    }
    case TK_STRING: {
      codestring(ls, &args, ls->t.seminfo.ts);
      luaX_next(ls);  /* after the string has been used */
      break;
    }
    default: {
      luaX_syntaxerror(ls, "function arguments expected");
      return;
    }
  }
  lua_assert(f->k == VNONRELOC);
  base = f->u.s.info;
  if (hasmultret(args.k))
    nparams = LUA_MULTRET;
  else {
    if (args.k != VVOID)
      luaK_exp2nextreg(fs, &args);
    /* With the function in register 4 and arguments in 5 and 6, freereg is 7 and the count is 2.
       In a method call luaK_self has filled base+1 with the object, so it is counted too. */
    nparams = fs->freereg - (base+1);
  }
  /* B holds the argument count plus one, so LUA_MULTRET (-1) gives 0, meaning everything up to
     `top'. C = 2 asks for one result and may be patched later by the user of the call. */
  init_exp(f, VCALL, luaK_codeABC(fs, OP_CALL, base, nparams+1, 2));
  luaK_fixline(fs, line);
  fs->freereg = base+1;  /* the call leaves one result unless told otherwise */
}

/* prefixexp -> NAME | '(' expr ')' */
static void prefixexp (LexState *ls, expdesc *v) {
  switch (ls->t.token) {
    case '(': {
      int line = ls->linenumber;
      luaX_next(ls);
      expr(ls, v);
      check_match(ls, ')', '(', line);
      /* Discharging makes the expression a plain value: `(f())` is no longer VCALL and yields one
         result, and `(a)` can no longer be assigned to. */
      luaK_dischargevars(ls->fs, v);
      return;
    }
    case TK_NAME: {
      singlevar(ls, v);
      return;
    }
    default: {
      luaX_syntaxerror(ls, "unexpected symbol");
      return;
    }
  }
}

/* primaryexp -> prefixexp { '.' NAME | '[' exp ']' | ':' NAME funcargs | funcargs } */
static void primaryexp (LexState *ls, expdesc *v) {
  FuncState *fs = ls->fs;
  prefixexp(ls, v);
  for (;;) {
    switch (ls->t.token) {
      case '.': {
        field(ls, v);
        break;
      }
      case '[': {
        expdesc key;
        luaK_exp2anyreg(fs, v);
        yindex(ls, &key);
        luaK_indexed(fs, v, &key);
        break;
      }
      case ':': {
        expdesc key;
        luaX_next(ls);
        checkname(ls, &key);
        luaK_self(fs, v, &key);
        funcargs(ls, v);
        break;
      }
      case '(': case TK_STRING: case '{': {
        /* The function must sit in the next free register because its arguments are placed
           directly above it. */
        luaK_exp2nextreg(fs, v);
        funcargs(ls, v);
        break;
      }
      default: return;
    }
  }
}

/* simpleexp -> NUMBER | STRING | NIL | true | false | ... | constructor |
                FUNCTION body | primaryexp */
static void simpleexp (LexState *ls, expdesc *v) {
  switch (ls->t.token) {
    case TK_NUMBER: {
      init_exp(v, VKNUM, 0);
      v->u.nval = ls->t.seminfo.r;
      break;
    }
    case TK_STRING: {
      codestring(ls, v, ls->t.seminfo.ts);
      break;
    }
    case TK_NIL: {
      init_exp(v, VNIL, 0);
      break;
    }
    case TK_TRUE: {
      init_exp(v, VTRUE, 0);
      break;
    }
    case TK_FALSE: {
      init_exp(v, VFALSE, 0);
      break;
    }
    case TK_DOTS: {
      FuncState *fs = ls->fs;
      check_condition(ls, fs->f->is_vararg,
                      "cannot use " LUA_QL("...") " outside a vararg function");
      /* Using `...` directly drops the request for the old `arg` table, which then need not be
         built at run time. */
      fs->f->is_vararg &= ~VARARG_NEEDSARG;  /* `arg' is not needed */
      init_exp(v, VVARARG, luaK_codeABC(fs, OP_VARARG, 0, 1, 0));
      break;
    }
    case '{': {
      constructor(ls, v);
      return;
    }
    case TK_FUNCTION: {
      luaX_next(ls);
      body(ls, v, 0, ls->linenumber);
      return;
    }
    default: {
      primaryexp(ls, v);
      return;
    }
  }
  /* Reached by the one-token forms; the others have consumed their tokens and returned. A string's
     constant is created before this call replaces ls->t. */
  luaX_next(ls);
}

static UnOpr getunopr (int op) {
  switch (op) {
    case '~': return OPR_BNOT;
    case '-': return OPR_MINUS;
    case TK_NOT: return OPR_NOT;
    case '#': return OPR_LEN;
    default: return OPR_NOUNOPR;
  }
}

static BinOpr getbinopr (int op) {
  switch (op) {
    case '+': return OPR_ADD;
    case '-': return OPR_SUB;
    case '*': return OPR_MUL;
    case '/': return OPR_DIV;
    case '%': return OPR_MOD;
    case '^': return OPR_POW;
    case '|': return OPR_BOR;
    case '&': return OPR_BAND;
    case TK_XOR: return OPR_BXOR;
    case TK_SHL: return OPR_SHL;
    case TK_SHR: return OPR_SHR;
    case '\\': return OPR_INTDIV;
    case TK_CONCAT: return OPR_CONCAT;
    case TK_NE: return OPR_NE;
    case TK_EQ: return OPR_EQ;
    case '<': return OPR_LT;
    case TK_LE: return OPR_LE;
    case '>': return OPR_GT;
    case TK_GE: return OPR_GE;
    case TK_AND: return OPR_AND;
    case TK_OR: return OPR_OR;
    default: return OPR_NOBINOPR;
  }
}

/*
** Left and right priority of each binary operator (order of BinOpr). A
** right priority below the left one makes the operator right associative.
*/
static const struct {
  /* In `a - b - c` the right operand is parsed with limit 6, the second minus (6) does not exceed
     it, and the result is (a - b) - c. In `a .. b .. c` the limit is 4, the second operator (5) is
     taken, and the result is a .. (b .. c). */
  lu_byte left;
  lu_byte right;
} priority[] = {
   {6, 6}, {6, 6}, {7, 7}, {7, 7}, {7, 7},  /* + - * / % */
   {10, 9},                                 /* ^ */
   {6, 6}, {6, 6}, {6, 6},                  /* | & ^^ share the level of + */
   {7, 7}, {7, 7}, {7, 7},                  /* << >> \ share the level of * */
   {5, 4},                                  /* .. */
   {3, 3}, {3, 3},                          /* ~= == */
   {3, 3}, {3, 3}, {3, 3}, {3, 3},          /* < <= > >= */
   {2, 2}, {1, 1}                           /* and or */
};

/* Lies between the power operator and the multiplicative ones: `-x^2` is -(x^2) because 10 exceeds
   8, while `-x * y` is (-x) * y because 7 does not. */
#define UNARY_PRIORITY	8

/*
** subexpr -> (simpleexp | unop subexpr) { binop subexpr }, taking only
** binary operators whose left priority exceeds `limit'. Returns the first
** operator it left for the caller.
*/
static BinOpr subexpr (LexState *ls, expdesc *v, unsigned int limit) {
  BinOpr op;
  UnOpr uop;
  enterlevel(ls);
  uop = getunopr(ls->t.token);
  if (uop != OPR_NOUNOPR) {
    luaX_next(ls);
    subexpr(ls, v, UNARY_PRIORITY);
    luaK_prefix(ls->fs, uop, v);
  }
  else simpleexp(ls, v);
  op = getbinopr(ls->t.token);
  while (op != OPR_NOBINOPR && priority[op].left > limit) {
    expdesc v2;
    BinOpr nextop;
    luaX_next(ls);
    /* Must run before the right operand is parsed: `and` and `or` need their conditional jump
       here, and other operators need the left value settled before code for the right one is
       emitted. */
    luaK_infix(ls->fs, op, v);
    nextop = subexpr(ls, &v2, priority[op].right);
    luaK_posfix(ls->fs, op, v, &v2);
    op = nextop;
  }
  leavelevel(ls);
  return op;
}

static void expr (LexState *ls, expdesc *v) {
  subexpr(ls, v, 0);
}

/* statements */

static int block_follow (int token) {
  switch (token) {
    /* These tokens end a block but are left for the construct that opened it. TK_EOS is included
       so that an unclosed block ends too and its check_match can report the missing token. */
    case TK_ELSE: case TK_ELSEIF: case TK_END:
    case TK_UNTIL: case TK_EOS:
      return 1;
    default: return 0;
  }
}

static void block (LexState *ls) {
  FuncState *fs = ls->fs;
  BlockCnt bl;
  enterblock(fs, &bl, 0);
  chunk(ls);
  lua_assert(bl.breaklist == NO_JUMP);
  leaveblock(fs);
}

/* the targets on the left of an assignment, innermost first */
struct LHS_assign {
  struct LHS_assign *prev;
  expdesc v;
};

/*
** When a local is assigned that an earlier target of the same statement
** uses as table or key, that target must use a copy of the old value.
*/
static void check_conflict (LexState *ls, struct LHS_assign *lh, expdesc *v) {
  FuncState *fs = ls->fs;
  int extra = fs->freereg;
  int conflict = 0;
  /* Stores run from the last target to the first. In `a[i], i = 20, i+1` the new i is stored
     before a[i], so a[i] must use a copy of the old i. One copy serves all earlier targets that
     use the local as table or key. */
  for (; lh; lh = lh->prev) {
    if (lh->v.k == VINDEXED) {
      if (lh->v.u.s.info == v->u.s.info) {
        conflict = 1;
        lh->v.u.s.info = extra;
      }
      if (lh->v.u.s.aux == v->u.s.info) {
        conflict = 1;
        lh->v.u.s.aux = extra;
      }
    }
  }
  if (conflict) {
    luaK_codeABC(fs, OP_MOVE, fs->freereg, v->u.s.info, 0);
    luaK_reserveregs(fs, 1);
  }
}

static void assignment (LexState *ls, struct LHS_assign *lh, int nvars) {
  expdesc e;
  /* Relies on the order of expkind: the assignable kinds lie between VLOCAL and VINDEXED. */
  check_condition(ls, VLOCAL <= lh->v.k && lh->v.k <= VINDEXED,
                      "syntax error");
  if (testnext(ls, ',')) {
    struct LHS_assign nv;
    nv.prev = lh;
    primaryexp(ls, &nv.v);
    if (nv.v.k == VLOCAL)
      check_conflict(ls, lh, &nv.v);
    /* Each further target adds one C-level recursion, so the number is bounded by what remains of
       the C-call limit. */
    checklimit(ls->fs, nvars, LUAI_MAXCCALLS - ls->L->nCcalls,
                    "variables in assignment");
    assignment(ls, &nv, nvars+1);
  }
  else {
    int nexps;
    checknext(ls, '=');
    nexps = explist1(ls, &e);
    if (nexps != nvars) {
      adjust_assign(ls, nvars, nexps, &e);
      if (nexps > nvars)
        ls->fs->freereg -= nexps - nvars;  /* drop the extra values */
    }
    else {
      /* When the counts match, the last value goes straight to the last target. In `a, b = 1, 2`
         the 2 is stored in b here, and the caller's frame then finds the 1 on top of the registers
         for a. */
      luaK_setoneret(ls->fs, &e);
      luaK_storevar(ls->fs, &lh->v, &e);
      return;
    }
  }
  /* Each returning level takes the topmost register as its value, and storing it frees that
     register for the level before, so values pair with targets from right to left. */
  init_exp(&e, VNONRELOC, ls->fs->freereg-1);
  luaK_storevar(ls->fs, &lh->v, &e);
}

static int cond (LexState *ls) {
  expdesc v;
  expr(ls, &v);
  if (v.k == VNIL) v.k = VFALSE;  /* both are false here */
  luaK_goiftrue(ls->fs, &v);
  /* The list of jumps taken when the condition is false. The caller must patch it, or those jumps
     have no destination. */
  return v.f;
}

static void breakstat (LexState *ls) {
  FuncState *fs = ls->fs;
  BlockCnt *bl = fs->bl;
  int upval = 0;
  /* Walks out to the nearest loop and notes whether any scope crossed has captured locals; those
     must be closed before jumping, since the jump skips the OP_CLOSE that leaveblock emits. */
  while (bl && !bl->isbreakable) {
    upval |= bl->upval;
    bl = bl->previous;
  }
  if (!bl)
    luaX_syntaxerror(ls, "no loop to break");
  if (upval)
    luaK_codeABC(fs, OP_CLOSE, bl->nactvar, 0, 0);
  luaK_concat(fs, &bl->breaklist, luaK_jump(fs));
}

static void whilestat (LexState *ls, int line) {
  FuncState *fs = ls->fs;
  int whileinit;
  int condexit;
  BlockCnt bl;
  luaX_next(ls);
  whileinit = luaK_getlabel(fs);
  condexit = cond(ls);
  enterblock(fs, &bl, 1);
  checknext(ls, TK_DO);
  block(ls);
  /* The jump back to the condition is emitted while the loop block is still open, so that breaks,
     patched in leaveblock, and the failed condition both land just after it. */
  luaK_patchlist(fs, luaK_jump(fs), whileinit);
  check_match(ls, TK_END, TK_WHILE, line);
  leaveblock(fs);
  luaK_patchtohere(fs, condexit);
}

static void repeatstat (LexState *ls, int line) {
  int condexit;
  FuncState *fs = ls->fs;
  int repeat_init = luaK_getlabel(fs);
  BlockCnt bl1, bl2;
  enterblock(fs, &bl1, 1);  /* the loop */
  enterblock(fs, &bl2, 0);  /* the scope, which the condition still sees */
  luaX_next(ls);
  chunk(ls);
  check_match(ls, TK_UNTIL, TK_REPEAT, line);
  condexit = cond(ls);
  /* Without captures, a false condition jumps straight back to the start. With them, a true
     condition leaves through a break that closes the locals, and a false one lands on the OP_CLOSE
     from leaveblock and then jumps back. */
  if (!bl2.upval) {
    leaveblock(fs);
    luaK_patchlist(ls->fs, condexit, repeat_init);
  }
  else {  /* captured locals must be closed on every way out */
    breakstat(ls);
    luaK_patchtohere(ls->fs, condexit);
    leaveblock(fs);
    luaK_patchlist(ls->fs, luaK_jump(fs), repeat_init);
  }
  leaveblock(fs);
}

static int exp1 (LexState *ls) {
  expdesc e;
  int k;
  expr(ls, &e);
  k = e.k;
  luaK_exp2nextreg(ls->fs, &e);
  return k;
}

static void forbody (LexState *ls, int base, int line, int nvars, int isnum) {
  BlockCnt bl;
  FuncState *fs = ls->fs;
  int prep, endfor;
  adjustlocalvars(ls, 3);  /* the control variables */
  checknext(ls, TK_DO);
  /* Both forms first jump forward to the loop instruction, so the test runs before the body.
     OP_FORPREP also subtracts the step: for `i = 1, 3` the index becomes 0, and OP_FORLOOP adds 1
     again. */
  prep = isnum ? luaK_codeAsBx(fs, OP_FORPREP, base, NO_JUMP) : luaK_jump(fs);
  /* The declared variables get a block of their own inside the loop. If a closure captures one,
     leaveblock closes it at the end of each iteration, so iterations do not share it. */
  enterblock(fs, &bl, 0);
  adjustlocalvars(ls, nvars);
  luaK_reserveregs(fs, nvars);
  block(ls);
  leaveblock(fs);
  luaK_patchtohere(fs, prep);
  endfor = (isnum) ? luaK_codeAsBx(fs, OP_FORLOOP, base, NO_JUMP) :
                     luaK_codeABC(fs, OP_TFORLOOP, base, 0, nvars);
  luaK_fixline(fs, line);  /* the loop instruction belongs to the `for' line */
  /* Both loops return to prep + 1, the first instruction of the body. OP_FORLOOP jumps by itself,
     while OP_TFORLOOP is followed by a jump that it skips when the first result is nil. */
  luaK_patchlist(fs, (isnum ? endfor : luaK_jump(fs)), prep + 1);
}

/* fornum -> NAME = exp1,exp1[,exp1] forbody */
static void fornum (LexState *ls, TString *varname, int line) {
  FuncState *fs = ls->fs;
  int base = fs->freereg;
  /* The parentheses keep scripts from naming the control variables. They are declared now but
     activated in forbody, so the loop expressions still see outer variables. */
  new_localvarliteral(ls, "(for index)", 0);
  new_localvarliteral(ls, "(for limit)", 1);
  new_localvarliteral(ls, "(for step)", 2);
  new_localvar(ls, varname, 3);
  checknext(ls, '=');
  exp1(ls);
  checknext(ls, ',');
  exp1(ls);
  if (testnext(ls, ','))
    exp1(ls);
  else {
    luaK_codeABx(fs, OP_LOADK, fs->freereg, luaK_numberK(fs, 1));
    luaK_reserveregs(fs, 1);
  }
  forbody(ls, base, line, 1, 1);
}

/* forlist -> NAME {,NAME} IN explist1 forbody */
static void forlist (LexState *ls, TString *indexname) {
  FuncState *fs = ls->fs;
  expdesc e;
  int nvars = 0;
  int line;
  int base = fs->freereg;
  new_localvarliteral(ls, "(for generator)", nvars++);
  new_localvarliteral(ls, "(for state)", nvars++);
  new_localvarliteral(ls, "(for control)", nvars++);
  new_localvar(ls, indexname, nvars++);
  while (testnext(ls, ','))
    new_localvar(ls, str_checkname(ls), nvars++);
  checknext(ls, TK_IN);
  line = ls->linenumber;
  /* The generator, state and control values need exactly three registers: in `for k, v in
     pairs(t)` the single call is set to return three values. */
  adjust_assign(ls, 3, explist1(ls, &e), &e);
  luaK_checkstack(fs, 3);  /* room to call the generator */
  forbody(ls, base, line, nvars - 3, 0);
}

static void forstat (LexState *ls, int line) {
  FuncState *fs = ls->fs;
  TString *varname;
  BlockCnt bl;
  /* This outer block is the loop that `break` finds, and it holds the control variables, so breaks
     land after the loop instruction. */
  enterblock(fs, &bl, 1);
  luaX_next(ls);
  varname = str_checkname(ls);
  switch (ls->t.token) {
    case '=': fornum(ls, varname, line); break;
    case ',': case TK_IN: forlist(ls, varname); break;
    default: luaX_syntaxerror(ls, LUA_QL("=") " or " LUA_QL("in") " expected");
  }
  check_match(ls, TK_END, TK_FOR, line);
  leaveblock(fs);
}

/* test_then_block -> [IF | ELSEIF] cond THEN block */
static int test_then_block (LexState *ls) {
  int condexit;
  luaX_next(ls);
  condexit = cond(ls);
  checknext(ls, TK_THEN);
  block(ls);
  return condexit;
}

static void ifstat (LexState *ls, int line) {
  FuncState *fs = ls->fs;
  int flist;
  int escapelist = NO_JUMP;
  flist = test_then_block(ls);
  while (ls->t.token == TK_ELSEIF) {
    /* The jump that ends the finished branch is emitted before the false list is patched, so a
       failed test lands behind it, on the next condition. */
    luaK_concat(fs, &escapelist, luaK_jump(fs));
    luaK_patchtohere(fs, flist);
    flist = test_then_block(ls);
  }
  if (ls->t.token == TK_ELSE) {
    luaK_concat(fs, &escapelist, luaK_jump(fs));
    luaK_patchtohere(fs, flist);
    luaX_next(ls);  /* after the patch, so that line information is right */
    block(ls);
  }
  else
    luaK_concat(fs, &escapelist, flist);
  luaK_patchtohere(fs, escapelist);
  check_match(ls, TK_END, TK_IF, line);
}

static void localfunc (LexState *ls) {
  expdesc v, b;
  FuncState *fs = ls->fs;
  new_localvar(ls, str_checkname(ls), 0);
  init_exp(&v, VLOCAL, fs->freereg);
  luaK_reserveregs(fs, 1);
  /* The local is activated before the body is parsed, so the function can refer to itself by name.
     With `local f = function ... end` the body would see an outer f. */
  adjustlocalvars(ls, 1);
  body(ls, &b, 0, ls->linenumber);
  luaK_storevar(fs, &v, &b);
  /* debug information sees the variable only from here on */
  getlocvar(fs, fs->nactvar - 1).startpc = fs->pc;
}

/* stat -> LOCAL NAME {',' NAME} ['=' explist1] */
static void localstat (LexState *ls) {
  int nvars = 0;
  int nexps;
  expdesc e;
  do {
    new_localvar(ls, str_checkname(ls), nvars++);
  } while (testnext(ls, ','));
  if (testnext(ls, '='))
    nexps = explist1(ls, &e);
  else {
    e.k = VVOID;
    nexps = 0;
  }
  /* The values are placed first and the names activated after, so the new locals take over the
     registers in which their values already lie. */
  adjust_assign(ls, nvars, nexps, &e);
  adjustlocalvars(ls, nvars);
}

/* funcname -> NAME {field} [':' NAME] */
static int funcname (LexState *ls, expdesc *v) {
  int needself = 0;
  singlevar(ls, v);
  while (ls->t.token == '.')
    field(ls, v);
  if (ls->t.token == ':') {
    /* The method name is handled as an ordinary field; the flag makes body add the `self`
       parameter. For `a.b:c` the target is field c of a.b. */
    needself = 1;
    field(ls, v);
  }
  return needself;
}

static void funcstat (LexState *ls, int line) {
  int needself;
  expdesc v, b;
  luaX_next(ls);
  needself = funcname(ls, &v);
  body(ls, &b, needself, line);
  luaK_storevar(ls->fs, &v, &b);
  luaK_fixline(ls->fs, line);  /* the definition belongs to its first line */
}

/* stat -> func | assignment */
static void exprstat (LexState *ls) {
  FuncState *fs = ls->fs;
  struct LHS_assign v;
  primaryexp(ls, &v.v);
  if (v.v.k == VCALL)
    SETARG_C(getcode(fs, &v.v), 1);  /* a call statement keeps no result */
  else {
    v.prev = NULL;
    assignment(ls, &v, 1);
  }
}

static void retstat (LexState *ls) {
  FuncState *fs = ls->fs;
  expdesc e;
  int first, nret;
  luaX_next(ls);
  if (block_follow(ls->t.token) || ls->t.token == ';')
    first = nret = 0;
  else {
    nret = explist1(ls, &e);
    if (hasmultret(e.k)) {
      luaK_setmultret(fs, &e);
      /* `return f(x)` reuses the frame, but `return 1, f(x)` must still collect its values and
         cannot. The return instruction emitted below follows the tail call as well. */
      if (e.k == VCALL && nret == 1) {  /* a tail call */
        SET_OPCODE(getcode(fs,&e), OP_TAILCALL);
        lua_assert(GETARG_A(getcode(fs,&e)) == fs->nactvar);
      }
      first = fs->nactvar;
      nret = LUA_MULTRET;
    }
    else {
      if (nret == 1)
        first = luaK_exp2anyreg(fs, &e);
      else {
        luaK_exp2nextreg(fs, &e);
        first = fs->nactvar;
        lua_assert(nret == fs->freereg - first);
      }
    }
  }
  luaK_ret(fs, first, nret);
}

/* returns whether the statement must be the last of its block */
static int statement (LexState *ls) {
  int line = ls->linenumber;
  switch (ls->t.token) {
    case TK_IF: {
      ifstat(ls, line);
      return 0;
    }
    case TK_WHILE: {
      whilestat(ls, line);
      return 0;
    }
    case TK_DO: {
      luaX_next(ls);
      block(ls);
      check_match(ls, TK_END, TK_DO, line);
      return 0;
    }
    case TK_FOR: {
      forstat(ls, line);
      return 0;
    }
    case TK_REPEAT: {
      repeatstat(ls, line);
      return 0;
    }
    case TK_FUNCTION: {
      funcstat(ls, line);
      return 0;
    }
    case TK_LOCAL: {
      luaX_next(ls);
      if (testnext(ls, TK_FUNCTION))
        localfunc(ls);
      else
        localstat(ls);
      return 0;
    }
    case TK_RETURN: {
      retstat(ls);
      return 1;
    }
    case TK_BREAK: {
      luaX_next(ls);
      breakstat(ls);
      return 1;
    }
    default: {
      exprstat(ls);
      return 0;
    }
  }
}

/* chunk -> { stat [';'] } */
static void chunk (LexState *ls) {
  int islast = 0;
  enterlevel(ls);
  /* After `return` or `break` the loop stops even if more statements follow; the caller then meets
     a token other than the expected closing one and raises the error. */
  while (!islast && !block_follow(ls->t.token)) {
    islast = statement(ls);
    testnext(ls, ';');
    lua_assert(ls->fs->f->maxstacksize >= ls->fs->freereg &&
               ls->fs->freereg >= ls->fs->nactvar);
    /* Temporaries do not outlive a statement. Resetting freereg here also restores the condition
       that enterblock asserts for the next one. */
    ls->fs->freereg = ls->fs->nactvar;
  }
  leavelevel(ls);
}
