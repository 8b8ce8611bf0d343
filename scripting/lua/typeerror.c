/*
** Type errors of the script interpreter: "attempt to <op> a <type> value",
** or, when the offending value sits in a register that the running function
** filled from a named place, "attempt to <op> <kind> '<name>' (a <type>
** value)". The name comes from the function's local-variable information or
** from the instruction that last wrote the register, traced over this
** interpreter's own instruction set.
*/
#define LUA_CORE

#include "lua.h"

#include "ldebug.h"
#include "lfunc.h"
#include "lobject.h"
#include "lopcodes.h"
#include "lstate.h"
#include "ltm.h"
#include "lvm.h"

/* Index of the instruction being executed by the running Lua function. */
static int running_pc (lua_State *L, CallInfo *ci) {
  if (ci == L->ci)
    ci->savedpc = L->savedpc;
  return pcRel(ci->savedpc, ci_func(ci)->l.p);
}

/*
** The last instruction before `lastpc' that wrote register `reg', walking
** the code in order and taking the forward jumps that stay before `lastpc'
** (the code that must have run on the way there). Without such an
** instruction the function's final RETURN is given, which names nothing.
*/
static Instruction last_writer (const Proto *p, int lastpc, int reg) {
  int last = p->sizecode - 1;
  int pc;
  for (pc = 0; pc < lastpc; pc++) {
    Instruction i = p->code[pc];
    OpCode op = GET_OPCODE(i);
    int a = GETARG_A(i);
    if (testAMode(op) && a == reg)
      last = pc;
    switch (op) {
      case OP_LOADNIL:
        if (a <= reg && reg <= GETARG_B(i))
          last = pc;
        break;
      case OP_SELF:  /* also writes the object into A+1 */
        if (reg == a + 1)
          last = pc;
        break;
      case OP_TFORLOOP:  /* the iterator's results go above A+2 */
        if (reg >= a + 2)
          last = pc;
        break;
      case OP_CALL:
      case OP_TAILCALL:  /* a call clobbers every register from A up */
        if (reg >= a)
          last = pc;
        break;
      case OP_FORLOOP:
      case OP_FORPREP:
      case OP_JMP: {
        int dest = pc + 1 + GETARG_sBx(i);
        if (pc < dest && dest <= lastpc)
          pc = dest - 1;
        break;
      }
      case OP_SETLIST:  /* C == 0: the next word is the block number */
        if (GETARG_C(i) == 0)
          pc++;
        break;
      case OP_CLOSURE:  /* the upvalue pseudo-instructions are not run */
        pc += p->p[GETARG_Bx(i)]->nups;
        break;
      default:
        break;
    }
  }
  return p->code[last];
}

/* A string constant of an RK operand, else "?". */
static const char *constant_name (const Proto *p, int rk) {
  if (ISK(rk) && ttisstring(&p->k[INDEXK(rk)]))
    return svalue(&p->k[INDEXK(rk)]);
  return "?";
}

/*
** The kind of name ("local", "global", "field", "upvalue", "method") of
** register `reg' of the running Lua function `ci', with the name in *name;
** NULL when the register holds an unnamed temporary.
*/
static const char *register_name (lua_State *L, CallInfo *ci, int reg,
                                  const char **name) {
  const Proto *p = ci_func(ci)->l.p;
  int pc = running_pc(L, ci);
  Instruction i;
  *name = luaF_getlocalname(p, reg + 1, pc);
  if (*name != NULL)
    return "local";
  i = last_writer(p, pc, reg);
  switch (GET_OPCODE(i)) {
    case OP_GETGLOBAL:
      *name = svalue(&p->k[GETARG_Bx(i)]);
      return "global";
    case OP_MOVE:
      /* a copy of a lower register carries that register's name */
      if (GETARG_B(i) < GETARG_A(i))
        return register_name(L, ci, GETARG_B(i), name);
      return NULL;
    case OP_GETTABLE:
      *name = constant_name(p, GETARG_C(i));
      return "field";
    case OP_GETUPVAL:
      *name = p->upvalues != NULL ? getstr(p->upvalues[GETARG_B(i)]) : "?";
      return "upvalue";
    case OP_SELF:
      *name = constant_name(p, GETARG_C(i));
      return "method";
    default:
      return NULL;
  }
}

/* Whether `o' is one of the running function's registers. */
static int in_frame (CallInfo *ci, const TValue *o) {
  StkId slot;
  for (slot = ci->base; slot < ci->top; slot++)
    if (o == slot)
      return 1;
  return 0;
}

void luaG_typeerror (lua_State *L, const TValue *o, const char *op) {
  const char *type = luaT_typenames[ttype(o)];
  const char *name = NULL;
  const char *kind = NULL;
  if (isLua(L->ci) && in_frame(L->ci, o))
    kind = register_name(L, L->ci, cast_int(o - L->base), &name);
  if (kind != NULL)
    luaG_runerror(L, "attempt to %s %s " LUA_QS " (a %s value)",
                  op, kind, name, type);
  else
    luaG_runerror(L, "attempt to %s a %s value", op, type);
}

/* Concatenation blames the first operand that is neither string nor number. */
void luaG_concaterror (lua_State *L, StkId p1, StkId p2) {
  if (ttisstring(p1) || ttisnumber(p1))
    p1 = p2;
  luaG_typeerror(L, p1, "concatenate");
}

/* Arithmetic blames the first operand unless it converts to a number. */
void luaG_aritherror (lua_State *L, const TValue *p1, const TValue *p2) {
  TValue number;
  if (luaV_tonumber(p1, &number) == NULL)
    p2 = p1;
  luaG_typeerror(L, p2, "perform arithmetic on");
}
