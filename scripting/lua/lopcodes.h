/*
** Instruction set of the script interpreter: the Lua 5.1 instruction word and
** opcodes, with the bitwise and integer-division instructions placed right
** after POW. Every module of the interpreter reads opcodes from here, so the
** numbering below is what precompiled chunks carry.
*/
#ifndef lopcodes_h
#define lopcodes_h

#include "llimits.h"

/*
** An instruction is 32 bits: a 6-bit opcode in the lowest bits, then the
** 8-bit A field, then C and B (9 bits each); B and C together form the
** 18-bit Bx, which signed jumps store with an excess of MAXARG_sBx.
*/
enum OpMode {iABC, iABx, iAsBx};

#define SIZE_C		9
#define SIZE_B		9
#define SIZE_Bx		(SIZE_C + SIZE_B)
#define SIZE_A		8
#define SIZE_OP		6

#define POS_OP		0
#define POS_A		(POS_OP + SIZE_OP)
#define POS_C		(POS_A + SIZE_A)
#define POS_B		(POS_C + SIZE_C)
#define POS_Bx		POS_C

/* arguments are handled as signed ints, so they must leave the sign bit free */
#if SIZE_Bx < LUAI_BITSINT-1
#define MAXARG_Bx        ((1<<SIZE_Bx)-1)
#define MAXARG_sBx        (MAXARG_Bx>>1)
#else
#define MAXARG_Bx        MAX_INT
#define MAXARG_sBx        MAX_INT
#endif

#define MAXARG_A        ((1<<SIZE_A)-1)
#define MAXARG_B        ((1<<SIZE_B)-1)
#define MAXARG_C        ((1<<SIZE_C)-1)

/* n one bits starting at bit p, and its complement */
#define MASK1(n,p)	((~((~(Instruction)0)<<n))<<p)
#define MASK0(n,p)	(~MASK1(n,p))

#define GET_OPCODE(i)	(cast(OpCode, ((i)>>POS_OP) & MASK1(SIZE_OP,0)))
#define SET_OPCODE(i,o)	((i) = (((i)&MASK0(SIZE_OP,POS_OP)) | \
		((cast(Instruction, o)<<POS_OP)&MASK1(SIZE_OP,POS_OP))))

#define GETARG_A(i)	(cast(int, ((i)>>POS_A) & MASK1(SIZE_A,0)))
#define SETARG_A(i,u)	((i) = (((i)&MASK0(SIZE_A,POS_A)) | \
		((cast(Instruction, u)<<POS_A)&MASK1(SIZE_A,POS_A))))

#define GETARG_B(i)	(cast(int, ((i)>>POS_B) & MASK1(SIZE_B,0)))
#define SETARG_B(i,b)	((i) = (((i)&MASK0(SIZE_B,POS_B)) | \
		((cast(Instruction, b)<<POS_B)&MASK1(SIZE_B,POS_B))))

#define GETARG_C(i)	(cast(int, ((i)>>POS_C) & MASK1(SIZE_C,0)))
#define SETARG_C(i,b)	((i) = (((i)&MASK0(SIZE_C,POS_C)) | \
		((cast(Instruction, b)<<POS_C)&MASK1(SIZE_C,POS_C))))

#define GETARG_Bx(i)	(cast(int, ((i)>>POS_Bx) & MASK1(SIZE_Bx,0)))
#define SETARG_Bx(i,b)	((i) = (((i)&MASK0(SIZE_Bx,POS_Bx)) | \
		((cast(Instruction, b)<<POS_Bx)&MASK1(SIZE_Bx,POS_Bx))))

#define GETARG_sBx(i)	(GETARG_Bx(i)-MAXARG_sBx)
#define SETARG_sBx(i,b)	SETARG_Bx((i),cast(unsigned int, (b)+MAXARG_sBx))

#define CREATE_ABC(o,a,b,c)	((cast(Instruction, o)<<POS_OP) \
			| (cast(Instruction, a)<<POS_A) \
			| (cast(Instruction, b)<<POS_B) \
			| (cast(Instruction, c)<<POS_C))

#define CREATE_ABx(o,a,bc)	((cast(Instruction, o)<<POS_OP) \
			| (cast(Instruction, a)<<POS_A) \
			| (cast(Instruction, bc)<<POS_Bx))

/*
** Register-or-constant operands (RK): the top bit of a 9-bit field marks a
** constant, the rest is its index in the function's constant table.
*/
#define BITRK		(1 << (SIZE_B - 1))
#define ISK(x)		((x) & BITRK)
#define INDEXK(r)	((int)(r) & ~BITRK)
#define MAXINDEXRK	(BITRK - 1)
#define RKASK(x)	((x) | BITRK)

/* a register number that no function uses, still fitting in A */
#define NO_REG		MAXARG_A

/*
** R(x) register, Kst(x) constant, RK(x) register or constant.
** The opcode numbers are part of the precompiled chunk format: keep the
** order (and the tables in opcodes.c) in step.
*/
typedef enum {
OP_MOVE,/*	A B	R(A) := R(B)					*/
OP_LOADK,/*	A Bx	R(A) := Kst(Bx)					*/
OP_LOADBOOL,/*	A B C	R(A) := (Bool)B; if (C) pc++			*/
OP_LOADNIL,/*	A B	R(A) := ... := R(B) := nil			*/
OP_GETUPVAL,/*	A B	R(A) := UpValue[B]				*/
OP_GETGLOBAL,/*	A Bx	R(A) := Gbl[Kst(Bx)]				*/
OP_GETTABLE,/*	A B C	R(A) := R(B)[RK(C)]				*/
OP_SETGLOBAL,/*	A Bx	Gbl[Kst(Bx)] := R(A)				*/
OP_SETUPVAL,/*	A B	UpValue[B] := R(A)				*/
OP_SETTABLE,/*	A B C	R(A)[RK(B)] := RK(C)				*/
OP_NEWTABLE,/*	A B C	R(A) := {} (size = B,C)				*/
OP_SELF,/*	A B C	R(A+1) := R(B); R(A) := R(B)[RK(C)]		*/
OP_ADD,/*	A B C	R(A) := RK(B) + RK(C)				*/
OP_SUB,/*	A B C	R(A) := RK(B) - RK(C)				*/
OP_MUL,/*	A B C	R(A) := RK(B) * RK(C)				*/
OP_DIV,/*	A B C	R(A) := RK(B) / RK(C)				*/
OP_MOD,/*	A B C	R(A) := RK(B) % RK(C)				*/
OP_POW,/*	A B C	R(A) := RK(B) ^ RK(C)				*/
OP_BOR,/*	A B C	R(A) := bits(RK(B)) | bits(RK(C))		*/
OP_BAND,/*	A B C	R(A) := bits(RK(B)) & bits(RK(C))		*/
OP_BXOR,/*	A B C	R(A) := bits(RK(B)) ^ bits(RK(C))		*/
OP_BLSHFT,/*	A B C	R(A) := bits(RK(B)) << (bits(RK(C)) & 31)	*/
OP_BRSHFT,/*	A B C	R(A) := bits(RK(B)) >> (bits(RK(C)) & 31)	*/
OP_BNOT,/*	A B	R(A) := ~bits(R(B))				*/
OP_INTDIV,/*	A B C	R(A) := floor(RK(B) / RK(C))			*/
OP_UNM,/*	A B	R(A) := -R(B)					*/
OP_NOT,/*	A B	R(A) := not R(B)				*/
OP_LEN,/*	A B	R(A) := length of R(B)				*/
OP_CONCAT,/*	A B C	R(A) := R(B).. ... ..R(C)			*/
OP_JMP,/*	sBx	pc+=sBx					*/
OP_EQ,/*	A B C	if ((RK(B) == RK(C)) ~= A) then pc++		*/
OP_LT,/*	A B C	if ((RK(B) <  RK(C)) ~= A) then pc++		*/
OP_LE,/*	A B C	if ((RK(B) <= RK(C)) ~= A) then pc++		*/
OP_TEST,/*	A C	if not (R(A) <=> C) then pc++			*/
OP_TESTSET,/*	A B C	if (R(B) <=> C) then R(A) := R(B) else pc++	*/
OP_CALL,/*	A B C	R(A), ... ,R(A+C-2) := R(A)(R(A+1), ... ,R(A+B-1)) */
OP_TAILCALL,/*	A B C	return R(A)(R(A+1), ... ,R(A+B-1))		*/
OP_RETURN,/*	A B	return R(A), ... ,R(A+B-2)	(see note)	*/
OP_FORLOOP,/*	A sBx	R(A)+=R(A+2);
			if R(A) <?= R(A+1) then { pc+=sBx; R(A+3)=R(A) }*/
OP_FORPREP,/*	A sBx	R(A)-=R(A+2); pc+=sBx				*/
OP_TFORLOOP,/*	A C	R(A+3), ... ,R(A+2+C) := R(A)(R(A+1), R(A+2));
			if R(A+3) ~= nil then R(A+2)=R(A+3) else pc++	*/
OP_SETLIST,/*	A B C	R(A)[(C-1)*FPF+i] := R(A+i), 1 <= i <= B	*/
OP_CLOSE,/*	A	close all variables in the stack up to (>=) R(A)*/
OP_CLOSURE,/*	A Bx	R(A) := closure(KPROTO[Bx], R(A), ... ,R(A+n))	*/
OP_VARARG/*	A B	R(A), R(A+1), ..., R(A+B-1) = vararg		*/
} OpCode;

#define NUM_OPCODES	(cast(int, OP_VARARG) + 1)

/*
** Notes:
** CALL with B 0 passes everything up to `top'; C is the number of results
** plus one, and C 0 leaves `top' after the last result for the next open
** instruction (CALL, RETURN, SETLIST). VARARG with B 0 copies every extra
** argument and sets `top'. RETURN with B 0 returns up to `top'. SETLIST with
** B 0 stores up to `top', and with C 0 takes its block number from the next
** instruction word. A comparison's A says which outcome the test accepts.
** Every instruction that skips (pc++) is followed by a jump.
*/

/*
** Operand modes, one byte per opcode:
** bits 0-1 format, bits 2-3 C mode, bits 4-5 B mode, bit 6 A is written,
** bit 7 the instruction is a test followed by a jump.
*/
enum OpArgMask {
  OpArgN,  /* not used */
  OpArgU,  /* used as a plain number */
  OpArgR,  /* a register or a jump offset */
  OpArgK   /* a constant or a register-or-constant */
};

LUAI_DATA const lu_byte luaP_opmodes[NUM_OPCODES];

#define getOpMode(m)	(cast(enum OpMode, luaP_opmodes[m] & 3))
#define getBMode(m)	(cast(enum OpArgMask, (luaP_opmodes[m] >> 4) & 3))
#define getCMode(m)	(cast(enum OpArgMask, (luaP_opmodes[m] >> 2) & 3))
#define testAMode(m)	(luaP_opmodes[m] & (1 << 6))
#define testTMode(m)	(luaP_opmodes[m] & (1 << 7))

/* listing names, followed by a null entry */
LUAI_DATA const char *const luaP_opnames[NUM_OPCODES+1];

/* list items a table constructor collects before it emits a SETLIST */
#define LFIELDS_PER_FLUSH	50

#endif
