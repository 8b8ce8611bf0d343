/*
** Lexer of the script language: the tokens of Lua 5.1 plus the shift,
** exclusive-or and "!=" symbols.
*/
#ifndef llex_h
#define llex_h

#include "lobject.h"
#include "lzio.h"

#define FIRST_RESERVED	257

/* length of the longest reserved word, with its terminator */
#define TOKEN_LEN	(sizeof("function")/sizeof(char))

/*
** Single characters are their own tokens. The reserved words come first
** (their order is that of luaX_tokens), then the multi-character symbols
** and the token classes.
*/
enum RESERVED {
  TK_AND = FIRST_RESERVED, TK_BREAK,
  TK_DO, TK_ELSE, TK_ELSEIF, TK_END, TK_FALSE, TK_FOR, TK_FUNCTION,
  TK_IF, TK_IN, TK_LOCAL, TK_NIL, TK_NOT, TK_OR, TK_REPEAT,
  TK_RETURN, TK_THEN, TK_TRUE, TK_UNTIL, TK_WHILE,
  TK_CONCAT, TK_DOTS, TK_EQ, TK_GE, TK_LE, TK_NE,
  TK_SHL, TK_SHR, TK_XOR,
  TK_NUMBER, TK_NAME, TK_STRING, TK_EOS
};

#define NUM_RESERVED	(cast(int, TK_WHILE-FIRST_RESERVED+1))

/* names of the tokens from FIRST_RESERVED on, as messages show them */
LUAI_DATA const char *const luaX_tokens [];

typedef union {
  lua_Number r;
  TString *ts;
} SemInfo;

typedef struct Token {
  int token;
  SemInfo seminfo;
} Token;

typedef struct LexState {
  int current;  /* current character */
  int linenumber;  /* line of the current character */
  int lastline;  /* line of the last token consumed */
  Token t;  /* current token */
  Token lookahead;  /* token after it, when read (else TK_EOS) */
  struct FuncState *fs;  /* function being compiled */
  struct lua_State *L;
  ZIO *z;  /* input */
  Mbuffer *buff;  /* text of the token being read */
  TString *source;  /* chunk name */
  char decpoint;  /* decimal point of the locale */
} LexState;

LUAI_FUNC void luaX_init (lua_State *L);
LUAI_FUNC void luaX_setinput (lua_State *L, LexState *ls, ZIO *z,
                              TString *source);
LUAI_FUNC TString *luaX_newstring (LexState *ls, const char *str, size_t l);
LUAI_FUNC void luaX_next (LexState *ls);
LUAI_FUNC void luaX_lookahead (LexState *ls);
LUAI_FUNC void luaX_lexerror (LexState *ls, const char *msg, int token);
LUAI_FUNC void luaX_syntaxerror (LexState *ls, const char *s);
LUAI_FUNC const char *luaX_token2str (LexState *ls, int token);

#endif
