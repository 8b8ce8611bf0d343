/*
** Text-only loaders (see textload.h). The base library's load, loadstring,
** loadfile and dofile are compiled against these in place of lua_load,
** luaL_loadbuffer and luaL_loadfile; the script host loads through
** vt_text_load. The check looks at the first byte the parser will see, so
** a reader cannot slip a precompiled chunk past it in a later piece.
*/
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "lua.h"
#include "lauxlib.h"
#include "lobject.h"

#include "scripting/lua/textload.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>

/* Pushes the refusal message for a chunk name and sets the last error. */
static int refuse (lua_State *L, const char *chunkname) {
  char shown[LUA_IDSIZE];
  luaO_chunkid(shown, chunkname != NULL ? chunkname : "?", sizeof shown);
  lua_pushfstring(L, "%s: %s", shown, VT_("precompiled chunks are not accepted"));
  vt_set_last_error(VT_ESCRIPT, "%s", lua_tostring(L, -1));
  return LUA_ERRSYNTAX;
}

typedef struct TextReader {
  lua_Reader reader;
  void *data;
  int first;
  int refused;
} TextReader;

static const char *first_byte_reader (lua_State *L, void *ud, size_t *size) {
  TextReader *t = (TextReader *)ud;
  const char *piece = t->reader(L, t->data, size);
  if (t->first) {
    t->first = 0;
    if (piece != NULL && *size > 0 && piece[0] == LUA_SIGNATURE[0]) {
      t->refused = 1;
      *size = 0;
      return NULL;  /* the parser sees an empty chunk */
    }
  }
  return piece;
}

int vt_text_load (lua_State *L, lua_Reader reader, void *data, const char *chunkname) {
  TextReader t;
  int status;
  t.reader = reader;
  t.data = data;
  t.first = 1;
  t.refused = 0;
  status = lua_load(L, first_byte_reader, &t, chunkname);
  if (!t.refused)
    return status;
  lua_pop(L, 1);  /* the empty function (or a message) */
  return refuse(L, chunkname);
}

int vt_text_loadbuffer (lua_State *L, const char *buffer, size_t size, const char *chunkname) {
  if (size > 0 && buffer[0] == LUA_SIGNATURE[0])
    return refuse(L, chunkname);
  return luaL_loadbuffer(L, buffer, size, chunkname);
}

typedef struct FileReader {
  FILE *f;
  int extraline;
  char buffer[LUAL_BUFFERSIZE];
} FileReader;

static const char *file_reader (lua_State *L, void *ud, size_t *size) {
  FileReader *r = (FileReader *)ud;
  (void)L;
  if (r->extraline) {  /* stands for the skipped "#" line */
    r->extraline = 0;
    *size = 1;
    return "\n";
  }
  if (feof(r->f))
    return NULL;
  *size = fread(r->buffer, 1, sizeof r->buffer, r->f);
  return *size > 0 ? r->buffer : NULL;
}

static int file_error (lua_State *L, const char *what, int name_index, int err) {
  const char *filename = lua_tostring(L, name_index) + 1;
  lua_pushfstring(L, "cannot %s %s: %s", what, filename, strerror(err));
  lua_remove(L, name_index);
  return LUA_ERRFILE;
}

int vt_text_loadfile (lua_State *L, const char *filename) {
  FileReader r;
  int status, read_failed, c;
  int name_index = lua_gettop(L) + 1;
  r.extraline = 0;
  if (filename == NULL) {
    lua_pushliteral(L, "=stdin");
    r.f = stdin;
  }
  else {
    lua_pushfstring(L, "@%s", filename);
    r.f = fopen(filename, "r");
    if (r.f == NULL)
      return file_error(L, "open", name_index, errno);
  }
  c = getc(r.f);
  if (c == '#') {  /* an executable script's first line */
    r.extraline = 1;
    while ((c = getc(r.f)) != EOF && c != '\n')
      ;
    if (c == '\n')
      c = getc(r.f);
  }
  if (c == LUA_SIGNATURE[0]) {
    if (filename != NULL)
      fclose(r.f);
    status = refuse(L, lua_tostring(L, name_index));
    lua_remove(L, name_index);
    return status;
  }
  ungetc(c, r.f);
  status = lua_load(L, file_reader, &r, lua_tostring(L, -1));
  read_failed = ferror(r.f);
  if (filename != NULL)
    fclose(r.f);
  if (read_failed) {
    lua_settop(L, name_index);
    return file_error(L, "read", name_index, EIO);
  }
  lua_remove(L, name_index);
  return status;
}
