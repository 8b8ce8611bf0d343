/*
** Lexer of the script language. It reads the tokens of Lua 5.1 with the same
** messages and limits, and in addition "<<", ">>", "^^" and "!=" (which is
** the very token "~=" gives). "|", "&", "\", "!" and "~" are one-character
** tokens unless they start one of those symbols.
*/
#include <ctype.h>
#include <locale.h>
#include <string.h>

#define llex_c
#define LUA_CORE

#include "lua.h"

#include "ldo.h"
#include "llex.h"
#include "lobject.h"
#include "lparser.h"
#include "lstate.h"
#include "lstring.h"
#include "ltable.h"
#include "lzio.h"

#if defined(LUA_COMPAT_LSTR) && LUA_COMPAT_LSTR == 2
#error "nested long strings (LUA_COMPAT_LSTR 2) are not supported by this lexer"
#endif

#define next_char(ls) ((ls)->current = zgetc((ls)->z))
#define at_newline(ls)	((ls)->current == '\n' || (ls)->current == '\r')

/* indexed by token - FIRST_RESERVED (order of enum RESERVED) */
const char *const luaX_tokens [] = {
    "and", "break", "do", "else", "elseif",
    "end", "false", "for", "function", "if",
    "in", "local", "nil", "not", "or", "repeat",
    "return", "then", "true", "until", "while",
    "..", "...", "==", ">=", "<=", "~=",
    "<<", ">>", "^^",
    "<number>", "<name>", "<string>", "<eof>",
    NULL
};

/* longest chunk name shown in messages */
#define MAXSRC          80

static void save (LexState *ls, int c) {
  Mbuffer *b = ls->buff;
  if (b->n + 1 > b->buffsize) {
    size_t newsize;
    if (b->buffsize >= MAX_SIZET/2)
      luaX_lexerror(ls, "lexical element too long", 0);
    newsize = b->buffsize * 2;
    luaZ_resizebuffer(ls->L, b, newsize);
  }
  b->buffer[b->n++] = cast(char, c);
}

static void save_and_next (LexState *ls) {
  save(ls, ls->current);
  next_char(ls);
}

void luaX_init (lua_State *L) {
  int i;
  for (i = 0; i < NUM_RESERVED; i++) {
    TString *ts = luaS_new(L, luaX_tokens[i]);
    luaS_fix(ts);  /* reserved words are never collected */
    lua_assert(strlen(luaX_tokens[i])+1 <= TOKEN_LEN);
    ts->tsv.reserved = cast_byte(i+1);  /* marks the string as a keyword */
  }
}

const char *luaX_token2str (LexState *ls, int token) {
  if (token < FIRST_RESERVED) {
    lua_assert(token == cast(unsigned char, token));
    return (iscntrl(token)) ? luaO_pushfstring(ls->L, "char(%d)", token) :
                              luaO_pushfstring(ls->L, "%c", token);
  }
  return luaX_tokens[token-FIRST_RESERVED];
}

/* numerals, names and strings are quoted with the text just read */
static const char *token_text (LexState *ls, int token) {
  switch (token) {
    case TK_NAME:
    case TK_STRING:
    case TK_NUMBER:
      save(ls, '\0');
      return luaZ_buffer(ls->buff);
    default:
      return luaX_token2str(ls, token);
  }
}

void luaX_lexerror (LexState *ls, const char *msg, int token) {
  char buff[MAXSRC];
  luaO_chunkid(buff, getstr(ls->source), MAXSRC);
  msg = luaO_pushfstring(ls->L, "%s:%d: %s", buff, ls->linenumber, msg);
  if (token)
    luaO_pushfstring(ls->L, "%s near " LUA_QS, msg, token_text(ls, token));
  luaD_throw(ls->L, LUA_ERRSYNTAX);
}

void luaX_syntaxerror (LexState *ls, const char *msg) {
  luaX_lexerror(ls, msg, ls->t.token);
}

/*
** Strings of the chunk are anchored in the function's constant lookup
** table, so that the collector keeps them while the compiler runs.
*/
TString *luaX_newstring (LexState *ls, const char *str, size_t l) {
  lua_State *L = ls->L;
  TString *ts = luaS_newlstr(L, str, l);
  TValue *o = luaH_setstr(L, ls->fs->h, ts);
  if (ttisnil(o)) {
    setbvalue(o, 1);
    luaC_checkGC(L);
  }
  return ts;
}

/* "\n", "\r", "\n\r" and "\r\n" each end one line */
static void count_line (LexState *ls) {
  int old = ls->current;
  lua_assert(at_newline(ls));
  next_char(ls);
  if (at_newline(ls) && ls->current != old)
    next_char(ls);
  if (++ls->linenumber >= MAX_INT)
    luaX_syntaxerror(ls, "chunk has too many lines");
}

void luaX_setinput (lua_State *L, LexState *ls, ZIO *z, TString *source) {
  ls->decpoint = '.';
  ls->L = L;
  ls->lookahead.token = TK_EOS;  /* no look-ahead token yet */
  ls->z = z;
  ls->fs = NULL;
  ls->linenumber = 1;
  ls->lastline = 1;
  ls->source = source;
  luaZ_resizebuffer(ls->L, ls->buff, LUA_MINBUFFER);
  next_char(ls);
}

static int accept_one_of (LexState *ls, const char *set) {
  if (!strchr(set, ls->current))
    return 0;
  save_and_next(ls);
  return 1;
}

static void replace_in_buffer (LexState *ls, char from, char to) {
  size_t n = luaZ_bufflen(ls->buff);
  char *p = luaZ_buffer(ls->buff);
  while (n--)
    if (p[n] == from) p[n] = to;
}

/*
** A numeral that does not convert may have been written for another
** locale's decimal point: retry with the current one before failing.
*/
static void retry_with_locale_point (LexState *ls, SemInfo *seminfo) {
  struct lconv *cv = localeconv();
  char old = ls->decpoint;
  ls->decpoint = (cv ? cv->decimal_point[0] : '.');
  replace_in_buffer(ls, old, ls->decpoint);
  if (!luaO_str2d(luaZ_buffer(ls->buff), &seminfo->r)) {
    replace_in_buffer(ls, ls->decpoint, '.');  /* the message shows the text */
    luaX_lexerror(ls, "malformed number", TK_NUMBER);
  }
}

static void read_numeral (LexState *ls, SemInfo *seminfo) {
  lua_assert(isdigit(ls->current));
  do {
    save_and_next(ls);
  } while (isdigit(ls->current) || ls->current == '.');
  if (accept_one_of(ls, "Ee"))
    accept_one_of(ls, "+-");
  while (isalnum(ls->current) || ls->current == '_')
    save_and_next(ls);
  save(ls, '\0');
  replace_in_buffer(ls, '.', ls->decpoint);
  if (!luaO_str2d(luaZ_buffer(ls->buff), &seminfo->r))
    retry_with_locale_point(ls, seminfo);
}

/*
** Reads "[" or "]" followed by equals signs. Returns their count when the
** bracket is repeated after them, else -(count) - 1.
*/
static int long_bracket_level (LexState *ls) {
  int count = 0;
  int s = ls->current;
  lua_assert(s == '[' || s == ']');
  save_and_next(ls);
  while (ls->current == '=') {
    save_and_next(ls);
    count++;
  }
  return (ls->current == s) ? count : (-count) - 1;
}

/* a long string when seminfo is given, else a long comment */
static void read_long_string (LexState *ls, SemInfo *seminfo, int level) {
  save_and_next(ls);  /* second "[" */
  if (at_newline(ls))  /* a first newline is not part of the string */
    count_line(ls);
  for (;;) {
    switch (ls->current) {
      case EOZ:
        luaX_lexerror(ls, (seminfo) ? "unfinished long string" :
                                   "unfinished long comment", TK_EOS);
        break;
#if defined(LUA_COMPAT_LSTR)
      case '[': {
        if (long_bracket_level(ls) == level) {
          save_and_next(ls);
#if LUA_COMPAT_LSTR == 1
          if (level == 0)
            luaX_lexerror(ls, "nesting of [[...]] is deprecated", '[');
#endif
        }
        break;
      }
#endif
      case ']': {
        if (long_bracket_level(ls) == level) {
          save_and_next(ls);  /* second "]" */
          goto done;
        }
        break;
      }
      case '\n':
      case '\r': {
        save(ls, '\n');
        count_line(ls);
        if (!seminfo) luaZ_resetbuffer(ls->buff);  /* comments are not kept */
        break;
      }
      default: {
        if (seminfo) save_and_next(ls);
        else next_char(ls);
      }
    }
  }
done:
  if (seminfo)
    seminfo->ts = luaX_newstring(ls, luaZ_buffer(ls->buff) + (2 + level),
                                     luaZ_bufflen(ls->buff) - 2*(2 + level));
}

static void read_string (LexState *ls, int delimiter, SemInfo *seminfo) {
  save_and_next(ls);
  while (ls->current != delimiter) {
    switch (ls->current) {
      case EOZ:
        luaX_lexerror(ls, "unfinished string", TK_EOS);
        continue;
      case '\n':
      case '\r':
        luaX_lexerror(ls, "unfinished string", TK_STRING);
        continue;
      case '\\': {
        int c;
        next_char(ls);  /* the backslash itself is not kept */
        switch (ls->current) {
          case 'a': c = '\a'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'v': c = '\v'; break;
          case '\n':
          case '\r': save(ls, '\n'); count_line(ls); continue;
          case EOZ: continue;  /* the loop reports the unfinished string */
          default: {
            if (!isdigit(ls->current))
              save_and_next(ls);  /* \\, \", \' and any other character */
            else {  /* up to three decimal digits */
              int i = 0;
              c = 0;
              do {
                c = 10*c + (ls->current-'0');
                next_char(ls);
              } while (++i<3 && isdigit(ls->current));
              if (c > UCHAR_MAX)
                luaX_lexerror(ls, "escape sequence too large", TK_STRING);
              save(ls, c);
            }
            continue;
          }
        }
        save(ls, c);
        next_char(ls);
        continue;
      }
      default:
        save_and_next(ls);
    }
  }
  save_and_next(ls);  /* closing delimiter */
  seminfo->ts = luaX_newstring(ls, luaZ_buffer(ls->buff) + 1,
                                   luaZ_bufflen(ls->buff) - 2);
}

/*
** A character that may be followed by one of two others to form a longer
** token; the deciding character is consumed only when it belongs to it.
*/
static int one_or_two (LexState *ls, int single, int c1, int tk1,
                       int c2, int tk2) {
  next_char(ls);
  if (ls->current == c1) { next_char(ls); return tk1; }
  if (c2 != 0 && ls->current == c2) { next_char(ls); return tk2; }
  return single;
}

static int read_token (LexState *ls, SemInfo *seminfo) {
  luaZ_resetbuffer(ls->buff);
  for (;;) {
    switch (ls->current) {
      case '\n':
      case '\r': {
        count_line(ls);
        continue;
      }
      case '-': {
        next_char(ls);
        if (ls->current != '-') return '-';
        next_char(ls);  /* a comment */
        if (ls->current == '[') {
          int level = long_bracket_level(ls);
          luaZ_resetbuffer(ls->buff);
          if (level >= 0) {
            read_long_string(ls, NULL, level);
            luaZ_resetbuffer(ls->buff);
            continue;
          }
        }
        while (!at_newline(ls) && ls->current != EOZ)
          next_char(ls);
        continue;
      }
      case '[': {
        int level = long_bracket_level(ls);
        if (level >= 0) {
          read_long_string(ls, seminfo, level);
          return TK_STRING;
        }
        else if (level == -1) return '[';
        luaX_lexerror(ls, "invalid long string delimiter", TK_STRING);
        break;
      }
      case '=':
        return one_or_two(ls, '=', '=', TK_EQ, 0, 0);
      case '<':
        return one_or_two(ls, '<', '=', TK_LE, '<', TK_SHL);
      case '>':
        return one_or_two(ls, '>', '=', TK_GE, '>', TK_SHR);
      case '^':
        return one_or_two(ls, '^', '^', TK_XOR, 0, 0);
      case '~':
        return one_or_two(ls, '~', '=', TK_NE, 0, 0);
      case '!':
        return one_or_two(ls, '!', '=', TK_NE, 0, 0);
      case '"':
      case '\'': {
        read_string(ls, ls->current, seminfo);
        return TK_STRING;
      }
      case '.': {
        save_and_next(ls);
        if (accept_one_of(ls, ".")) {
          if (accept_one_of(ls, "."))
            return TK_DOTS;
          return TK_CONCAT;
        }
        else if (!isdigit(ls->current)) return '.';
        read_numeral(ls, seminfo);
        return TK_NUMBER;
      }
      case EOZ: {
        return TK_EOS;
      }
      default: {
        if (isspace(ls->current)) {
          lua_assert(!at_newline(ls));
          next_char(ls);
          continue;
        }
        else if (isdigit(ls->current)) {
          read_numeral(ls, seminfo);
          return TK_NUMBER;
        }
        else if (isalpha(ls->current) || ls->current == '_') {
          TString *ts;
          do {
            save_and_next(ls);
          } while (isalnum(ls->current) || ls->current == '_');
          ts = luaX_newstring(ls, luaZ_buffer(ls->buff),
                                  luaZ_bufflen(ls->buff));
          if (ts->tsv.reserved > 0)
            return ts->tsv.reserved - 1 + FIRST_RESERVED;
          seminfo->ts = ts;
          return TK_NAME;
        }
        else {  /* any other character is a token of its own */
          int c = ls->current;
          next_char(ls);
          return c;
        }
      }
    }
  }
}

void luaX_next (LexState *ls) {
  ls->lastline = ls->linenumber;
  if (ls->lookahead.token != TK_EOS) {
    ls->t = ls->lookahead;
    ls->lookahead.token = TK_EOS;
  }
  else
    ls->t.token = read_token(ls, &ls->t.seminfo);
}

void luaX_lookahead (LexState *ls) {
  lua_assert(ls->lookahead.token == TK_EOS);
  ls->lookahead.token = read_token(ls, &ls->lookahead.seminfo);
}
