// The script interpreter run through its C API: the extended operators
// (priorities, 32-bit semantics, coercion, metamethods, errors), constant
// folding against run-time results, precompiled chunks, and Lua 5.1
// behaviour on classic scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

extern "C" {
#include "scripting/lua/lopcodes.h"
}

namespace {

// Runs script text in an interpreter state made fresh for the test and compares the outcome, as
// text, with a literal expectation. run() turns load errors, run-time errors and ordinary results
// into one string, so a script that fails unexpectedly shows up as a readable mismatch. dump()
// compiles without running and returns the bytes, for tests that care which instructions were
// emitted and not just what they compute. Both put the stack back as they found it, but globals
// and shared metatables set by one chunk stay in place for later chunks of the same test.
class Lua : public ::testing::Test {
 protected:
  void SetUp() override {
    L_ = luaL_newstate();
    ASSERT_NE(L_, nullptr);
    luaL_openlibs(L_);
  }
  void TearDown() override { lua_close(L_); }

  // Runs a chunk named "t" and returns its first result through tostring,
  // or the error message prefixed with "error: ".
  std::string run(const std::string &chunk) {
    int top = lua_gettop(L_);
    std::string out;
    // The call is tried only if loading succeeded; either failure leaves its message on top of the
    // stack, so one branch serves both. Asking for exactly one result pads a chunk that returns
    // nothing with nil and drops extra values.
    if (luaL_loadbuffer(L_, chunk.data(), chunk.size(), "=t") != 0 ||
        lua_pcall(L_, 0, 1, 0) != 0) {
      // The error value has to be a string or a number here, because lua_tostring gives NULL for
      // other types.
      out = std::string("error: ") + lua_tostring(L_, -1);
    } else {
      // Lua's own tostring is used because lua_tostring alone returns NULL for nil and booleans.
      // Numbers get the interpreter's usual format, which is why 1e15 is expected as "1e+15".
      lua_getglobal(L_, "tostring");
      lua_pushvalue(L_, -2);
      lua_call(L_, 1, 1);
      out = lua_tostring(L_, -1);
    }
    // By now the text has been copied into out; the Lua string may be collected once its stack
    // slot is dropped.
    lua_settop(L_, top);
    return out;
  }

  std::string eval(const std::string &expr) { return run("return " + expr); }

  // The precompiled form of a chunk (same name, so that dumps compare).
  std::string dump(const std::string &chunk) {
    int top = lua_gettop(L_);
    // The chunk is compiled but not called, so expressions over undefined globals such as "a != b"
    // can be dumped. An EXPECT is used because the ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(luaL_loadbuffer(L_, chunk.data(), chunk.size(), "=d"), 0) << chunk;
    lua_getglobal(L_, "string");
    lua_getfield(L_, -1, "dump");
    // The library table and its dump function now lie above the loaded chunk, which puts the chunk
    // at -3.
    lua_pushvalue(L_, -3);
    EXPECT_EQ(lua_pcall(L_, 1, 1, 0), 0);
    size_t len = 0;
    const char *bytes = lua_tolstring(L_, -1, &len);
    // The length is passed explicitly because precompiled code contains zero bytes, which would
    // otherwise cut the string short.
    std::string out(bytes ? bytes : "", len);
    lua_settop(L_, top);
    return out;
  }

  lua_State *L_ = nullptr;
};

// One table row: a bare expression for eval() or a whole chunk for run(), with the exact text that
// must come back.
struct Case {
  const char *expr;
  const char *expected;
};

TEST_F(Lua, OperatorPriorityAndOrder) {
  const Case cases[] = {
      {"2^3^2", "512"},
      {"-2^2", "-4"},
      {"2 * 3^2", "18"},
      {"1 | 2 + 4", "7"},
      {"1 + 2 | 4", "7"},
      {"8 - 1 | 1 - 1", "6"},  // (8 - 1 | 1) - 1, left to right
      {"1 << 2 + 1", "5"},
      {"6 \\ 2 * 3", "9"},
      {"2 * 7 \\ 2", "7"},
      {"-7 \\ 2", "-4"},
      {"~0 & 255", "255"},
      {"~2^2", "-5"},
      {"1 .. 2 | 3", "13"},
      {"type(1 .. 2 | 3)", "string"},
      {"2 ^^ 3 == 1", "true"},
      {"1 < 2 and 3 | 4 or 0", "7"},
      {"not 1 == 2", "false"},
      {"#'abc' << 1", "6"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.expr), c.expected) << c.expr;
  // Comparisons bind weaker than the bitwise operators.
  EXPECT_EQ(run("local x = 3 return x & 1 == 1"), "true");
  // With x = 2 the masked value is 0, so the comparison is false. Were "1 == 1" grouped first, the
  // "&" would meet a boolean and raise an error.
  EXPECT_EQ(run("local x = 2 return x & 1 == 1"), "false");
  // Reads as a == (b | c), that is 3 == 3; the other grouping would apply "|" to a boolean.
  EXPECT_EQ(run("local a, b, c = 3, 1, 2 return a == b | c"), "true");
}

// Operands drop their fraction towards zero and wrap modulo 2^32 into a signed 32-bit value:
// 4294967295 becomes -1, and -(2^31) - 1 becomes 2147483647. Infinities and NaN count as 0. Shift
// counts use their low five bits, so 1 << 33 equals 1 << 1 and 1 << -1 equals 1 << 31. Right
// shifts fill with zeros: -16 is 0xFFFFFFF0, and shifted by 2 it is 0x3FFFFFFC, or 1073741820. A
// shift by 0 still gives a signed result, hence -1 >> 0 is -1.
TEST_F(Lua, BitwiseValues) {
  const Case cases[] = {
      {"5 | 3", "7"}, {"5 & 3", "1"}, {"5 ^^ 3", "6"}, {"1 << 4", "16"},
      {"256 >> 4", "16"}, {"~0", "-1"}, {"~5", "-6"},
      {"1 << 31", "-2147483648"}, {"1 << 32", "1"}, {"1 << 33", "2"},
      {"1 << -1", "-2147483648"}, {"5 >> 32", "5"},
      {"-1 >> 28", "15"}, {"-1 >> 0", "-1"}, {"-16 >> 2", "1073741820"},
      {"2147483648 >> 31", "1"},
      {"4294967295 | 0", "-1"}, {"4294967296 | 0", "0"},
      {"3.9 | 0", "3"}, {"-3.9 | 0", "-3"}, {"1e30 | 0", "0"}, {"(0/0) | 0", "0"},
      {"(1/0) | 0", "0"}, {"-(2^63) | 0", "0"}, {"2^63 | 0", "0"},
      {"-(2^31) - 1 | 0", "2147483647"},
      {"2^40 + 5 | 0", "5"}, {"-(2^40) - 1 | 0", "-1"}, {"-(2^63) + 2^40 | 0", "0"},
      {"'12' | 1", "13"}, {"'0x10' & 31", "16"}, {"' 7 ' ^^ '2'", "5"},
      {"~5.9", "-6"}, {"~4294967295", "0"}, {"~1e30", "-1"}, {"~'3'", "-4"},
      {"7 \\ 2", "3"}, {"-7 \\ 2", "-4"}, {"7.5 \\ 2", "3"}, {"7 \\ 0.5", "14"},
      {"1e15 \\ 1", "1e+15"}, {"1 \\ 0", "inf"}, {"-1 \\ 0", "-inf"},
      {"'7' \\ '2'", "3"}, {"-0.5 \\ 1", "-1"}, {"0 \\ -5", "-0"}, {"-6 \\ 3", "-2"},
      {"(-4503599627370495.5 \\ 1) == -4503599627370496", "true"},
      {"(4503599627370495.5 \\ 1) == 4503599627370495", "true"},
      {"2^60 \\ 1 == 2^60", "true"}, {"-1e300 \\ 1e-300", "-inf"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.expr), c.expected) << c.expr;
  // NaN is the one value unequal to itself. Testing that property avoids depending on how the
  // platform prints it.
  EXPECT_EQ(run("local n = 0 \\ 0 return n ~= n"), "true");
  // Register operands take the same paths as constants.
  EXPECT_EQ(run("local a, b = -16, 2 return a >> b"), "1073741820");
  EXPECT_EQ(run("local a = '0x10' return a & 31"), "16");
}

TEST_F(Lua, ConstantFoldingMatchesRunTime) {
  // Each operator on literal operands (folded where the compiler folds)
  // against the same operands in locals (always computed at run time).
  const char *ops[] = {"+", "-", "*", "/", "%", "^", "|", "&", "^^", "<<", ">>", "\\"};
  // Negative operands are in parentheses because "^" binds tighter than unary minus: -7^2 is -49,
  // while (-7)^2 is 49, which is what the version with locals computes. "2^31" can go without them
  // because its partner is 1: 2^31^1 groups as 2^(31^1), the same value.
  const char *operands[][2] = {{"7", "2"},     {"(-7)", "2"},  {"7.5", "(-2)"}, {"1", "0"},
                               {"0", "0"},     {"2^31", "1"}, {"(-1)", "31"},  {"1e300", "1e300"},
                               {"0xffffffff", "3"}, {"(-0)", "1"}};
  for (const char *op : ops) {
    for (const auto &ab : operands) {
      // Both chunks return text, so a NaN such as 0 / 0 can match its counterpart; compared as
      // numbers the two would differ.
      std::string lit = std::string("return tostring(") + ab[0] + " " + op + " " + ab[1] + ")";
      std::string var = std::string("local a, b = ") + ab[0] + ", " + ab[1] +
                        " return tostring(a " + op + " b)";
      EXPECT_EQ(run(lit), run(var)) << ab[0] << " " << op << " " << ab[1];
    }
  }
  // "~" and "-" on numerals fold to the constant; "|" and "\" are computed
  // when the code runs, though the result is the same.
  EXPECT_EQ(dump("return ~5.9"), dump("return -6"));
  // Folding works through nested unary operators: ~0 is -1, its negation is 1, and the dump is the
  // same as for the plain constant.
  EXPECT_EQ(dump("return -(~0)"), dump("return 1"));
  // The values are equal, so differing bytes show that the operation is still in the code.
  // Teaching the compiler to fold these operators would make this check and the next one fail.
  EXPECT_NE(dump("return 1 | 2"), dump("return 3"));
  EXPECT_NE(dump("return 7 \\ 2"), dump("return 3"));
  EXPECT_EQ(eval("1 | 2"), "3");
}

TEST_F(Lua, NotEqualSpellingsCompileAlike) {
  // Equal dumps mean the same instructions, constants and line information, a stronger check than
  // equal results. The next line repeats it for a condition, where the comparison drives a jump.
  EXPECT_EQ(dump("return a != b"), dump("return a ~= b"));
  EXPECT_EQ(dump("if x != 1 then y = 2 end"), dump("if x ~= 1 then y = 2 end"));
  EXPECT_EQ(eval("1 != 2"), "true");
  EXPECT_EQ(eval("'a' != 'a'"), "false");
}

TEST_F(Lua, SyntaxErrors) {
  const Case cases[] = {
      {"x = a <<= b", "error: t:1: unexpected symbol near '='"},
      {"x = a ^^^ b", "error: t:1: unexpected symbol near '^'"},
      {"z = x ~ = y", "error: t:1: unexpected symbol near '~'"},
      {"x = a < < b", "error: t:1: unexpected symbol near '<'"},
      {"x = !", "error: t:1: unexpected symbol near '!'"},
      {"! = 1", "error: t:1: unexpected symbol near '!'"},
      {"local <<", "error: t:1: '<name>' expected near '<<'"},
      {"local >>", "error: t:1: '<name>' expected near '>>'"},
      {"local ^^", "error: t:1: '<name>' expected near '^^'"},
      {"local !=", "error: t:1: '<name>' expected near '~='"},
      {"local ~", "error: t:1: '<name>' expected near '~'"},
      {"x = 1 \\", "error: t:1: unexpected symbol near '<eof>'"},
      {"x = = 1", "error: t:1: unexpected symbol near '='"},
      {"x = 3x", "error: t:1: malformed number near '3x'"},
      {"x = \"abc", "error: t:1: unfinished string near '<eof>'"},
      {"x = \"abc\n", "error: t:1: unfinished string near '\"abc'"},
      {"x = [==[abc", "error: t:1: unfinished long string near '<eof>'"},
      {"x = '\\300'", "error: t:1: escape sequence too large near '''"},
      {"x = [[a [[ b]]", "error: t:1: nesting of [[...]] is deprecated near '['"},
      {"--[[ abc", "error: t:1: unfinished long comment near '<eof>'"},
      {"x = {1, 2", "error: t:1: '}' expected near '<eof>'"},
      {"x = [==x", "error: t:1: invalid long string delimiter near '[=='"},
      {"x = \x01", "error: t:1: unexpected symbol near 'char(1)'"},
      {"f\n(g)", "error: t:2: ambiguous syntax (function call x new statement) near '('"},
      {"for i = 1 do end", "error: t:1: ',' expected near 'do'"},
      {"for i do end", "error: t:1: '=' or 'in' expected near 'do'"},
      {"if x then\n\nx = 1", "error: t:3: 'end' expected (to close 'if' at line 1) near '<eof>'"},
      {"break", "error: t:1: no loop to break near '<eof>'"},
      {"function f() return ... end", "error: t:1: cannot use '...' outside a vararg function near '...'"},
      {"return 1 end", "error: t:1: '<eof>' expected near 'end'"},
      {"x, y() = 1", "error: t:1: syntax error near '='"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.expr), c.expected) << c.expr;
}

// Each metamethod call re-enters the interpreter loop from C. The deepest
// chain allowed must reach its limit and fail with its error, in every build
// (the loop's stack frame times the nesting limit stays within the stack).
TEST_F(Lua, CallsNestedThroughC) {
  // The handler indexes the same missing key on the same table, so it calls itself until the limit
  // stops it. Getting the message back as text also shows that the protected call recovered. The
  // second script does the same through a binary operator.
  EXPECT_EQ(run("local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x"),
            "error: t:1: C stack overflow");
  EXPECT_EQ(run("local t = setmetatable({}, {__or = function(a, b) return a | b end}) return t | 1"),
            "error: t:1: C stack overflow");
}

TEST_F(Lua, CompilerLimits) {
  // Every open parenthesis is a level that stays open until its partner is read, so 300 of them
  // exceed what the parser accepts.
  std::string deep = "return " + std::string(300, '(') + "1" + std::string(300, ')');
  EXPECT_EQ(run(deep), "error: t:1: chunk has too many syntax levels");
  // A long chain is not a deep one: each "| ~1" is finished before the next begins, so 250 of them
  // compile. The result settles at once, since 1 | ~1 is 1 | -2 = -1 and further steps leave all
  // bits set.
  std::string ops = "return 1";
  for (int i = 0; i < 250; ++i)
    ops += " | ~1";
  EXPECT_EQ(run(ops), "-1");
  // The loop brings the count to 201 names, a0 to a200, one more than the limit.
  std::string locals = "local a0";
  for (int i = 1; i < 201; ++i)
    locals += ", a" + std::to_string(i);
  EXPECT_EQ(run(locals), "error: t:1: main function has more than 200 local variables");
  // More than 256 constants: operands of "|" beyond index 255 go through
  // registers.
  std::string many = "local t = {";
  // The constructor holds the 300 distinct numbers 1000 to 1299, which pushes the constants of the
  // return statement past index 255. t[300] is the last of them, 1299, and 1299 | 65536 is 66835.
  // The "&" expression is compiled and run as well, but run() keeps only the first result.
  for (int i = 0; i < 300; ++i)
    many += std::to_string(i + 1000) + ",";
  many += "} return t[300] | 0x10000, 0x20000 & 0x30000";
  EXPECT_EQ(run(many), std::to_string(1299 | 0x10000));
}

TEST_F(Lua, BitwiseRunTimeErrors) {
  // When both operands are unsuitable the first is blamed, as in {} | 'x', which reports the
  // table. A string that converts is not blamed: in '1' << 'x' the fault lies with 'x'. "\"
  // reports "perform arithmetic on" like the ordinary arithmetic operators, and not the bitwise
  // wording.
  const Case cases[] = {
      {"return 'abc' | 1", "error: t:1: attempt to perform bitwise operation on a string value"},
      {"local x return x | 1", "error: t:1: attempt to perform bitwise operation on local 'x' (a nil value)"},
      {"local x return 1 & x", "error: t:1: attempt to perform bitwise operation on local 'x' (a nil value)"},
      {"return 1 | {}", "error: t:1: attempt to perform bitwise operation on a table value"},
      {"return {} | 'x'", "error: t:1: attempt to perform bitwise operation on a table value"},
      {"return '1' << 'x'", "error: t:1: attempt to perform bitwise operation on a string value"},
      {"return ~nil", "error: t:1: attempt to perform bitwise operation on a nil value"},
      {"return ~true", "error: t:1: attempt to perform bitwise operation on a boolean value"},
      {"return ~'z'", "error: t:1: attempt to perform bitwise operation on a string value"},
      {"return g >> 1", "error: t:1: attempt to perform bitwise operation on global 'g' (a nil value)"},
      {"local t = {} return t.f ^^ 1", "error: t:1: attempt to perform bitwise operation on field 'f' (a nil value)"},
      {"local u return (function() return u & 1 end)()",
       "error: t:1: attempt to perform bitwise operation on upvalue 'u' (a nil value)"},
      {"return 'a' \\ 1", "error: t:1: attempt to perform arithmetic on a string value"},
      {"local x = {} return 2 \\ x", "error: t:1: attempt to perform arithmetic on local 'x' (a table value)"},
      {"\n\nreturn 1 | print", "error: t:3: attempt to perform bitwise operation on global 'print' (a function value)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.expr), c.expected) << c.expr;
}

// The name and kind in a type error come from the local-variable
// information or from the instruction that last filled the register; values
// that live in the constant table or in unnamed temporaries get no name.
TEST_F(Lua, TypeErrorNames) {
  // In "local f = 7 f()" the call works on a copy of f in a higher register. That copy has no
  // local name, but the instruction that wrote it is a move from a lower register, so
  // register_name() follows it back and finds 'f'. Keys that are not string constants give '?',
  // hence t[1].x and t[k].x. In the last row the inner pcall fails and returns false with a
  // message, the outer one puts true before them, and select(3, ...) picks the message, which is
  // why it has no "error: " prefix.
  const Case cases[] = {
      // locals
      {"local x return x.y", "error: t:1: attempt to index local 'x' (a nil value)"},
      {"local a, b = 1, true return a + b", "error: t:1: attempt to perform arithmetic on local 'b' (a boolean value)"},
      {"local s = {} return 'a' .. s", "error: t:1: attempt to concatenate local 's' (a table value)"},
      {"local f = 7 f()", "error: t:1: attempt to call local 'f' (a number value)"},
      {"local n return #n", "error: t:1: attempt to get length of local 'n' (a nil value)"},
      // globals
      {"return g.y", "error: t:1: attempt to index global 'g' (a nil value)"},
      {"nothere()", "error: t:1: attempt to call global 'nothere' (a nil value)"},
      {"return -math", "error: t:1: attempt to perform arithmetic on global 'math' (a table value)"},
      {"\n\nreturn print .. 'x'", "error: t:3: attempt to concatenate global 'print' (a function value)"},
      // upvalues
      {"local u return (function() return u.y end)()", "error: t:1: attempt to index upvalue 'u' (a nil value)"},
      {"local u = 5 return (function() return u() end)()",
       "error: t:1: attempt to call upvalue 'u' (a number value)"},
      // fields
      {"local t = {} return t.a.b", "error: t:1: attempt to index field 'a' (a nil value)"},
      {"local t = {} t.f()", "error: t:1: attempt to call field 'f' (a nil value)"},
      {"return string.nothere()", "error: t:1: attempt to call field 'nothere' (a nil value)"},
      {"local t = {x = {}} return t.x + 1", "error: t:1: attempt to perform arithmetic on field 'x' (a table value)"},
      {"local t = {} return t[1].x", "error: t:1: attempt to index field '?' (a nil value)"},
      {"local t, k = {}, 'a' return t[k].x", "error: t:1: attempt to index field '?' (a nil value)"},
      // methods
      {"local t = {} t:m()", "error: t:1: attempt to call method 'm' (a nil value)"},
      {"return ('x'):nothere()", "error: t:1: attempt to call method 'nothere' (a nil value)"},
      // constants and temporaries
      {"return 'abc' + 1", "error: t:1: attempt to perform arithmetic on a string value"},
      {"return 1 + {}", "error: t:1: attempt to perform arithmetic on a table value"},
      {"return ('x')()", "error: t:1: attempt to call a string value"},
      {"return #nil", "error: t:1: attempt to get length of a nil value"},
      {"return 1 .. {}", "error: t:1: attempt to concatenate a table value"},
      {"return (nil).x", "error: t:1: attempt to index a nil value"},
      {"return ({}).a.b", "error: t:1: attempt to index field 'a' (a nil value)"},
      // a call result has no name, nor has a temporary last written by the
      // test of an "or" (the jump over the second operand is followed)
      {"local function f() end return f().x", "error: t:1: attempt to index a nil value"},
      {"return (g1 or g2).x", "error: t:1: attempt to index a nil value"},
      {"return (g1 and g2).x", "error: t:1: attempt to index a nil value"},
      // a value that a C function tries to call has no name
      {"return select(3, pcall(pcall, 5))", "attempt to call a number value"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.expr), c.expected) << c.expr;
}

TEST_F(Lua, BitwiseMetamethods) {
  // t is left global on purpose: the handlers look it up when they run, after the last line has
  // created it, and log it as 't' in place of a table address that changes from run to run.
  const char *setup =
      "local log = {} "
      "local mt = {} "
      "for _, e in ipairs{'__or','__and','__xor','__shl','__shr','__not','__intdiv'} do "
      "  mt[e] = function(a, b) "
      "    log[#log + 1] = e .. ':' .. (a == t and 't' or tostring(a)) .. ',' .. "
      "                    (b == t and 't' or tostring(b)) "
      "    return e end "
      "end "
      "t = setmetatable({}, mt) ";
  // Expected text is the handler's result, a bar, then the log. A single log entry shows that the
  // handler ran once, and its operands appear in source order even when the table is on the right.
  // The unary "~" passes its operand twice, giving "t,t".
  const Case cases[] = {
      {"return t | 1", "__or|__or:t,1"},
      {"return 1 | t", "__or|__or:1,t"},
      {"return t & 2", "__and|__and:t,2"},
      {"return 'x' ^^ t", "__xor|__xor:x,t"},
      {"return t << 3", "__shl|__shl:t,3"},
      {"return 4 >> t", "__shr|__shr:4,t"},
      {"return ~t", "__not|__not:t,t"},
      {"return t \\ 2", "__intdiv|__intdiv:t,2"},
      {"return '9' \\ t", "__intdiv|__intdiv:9,t"},
  };
  for (const Case &c : cases) {
    // A return must be the last statement of its block, so the case is wrapped in a function to
    // let the chunk go on and read the log.
    std::string chunk = std::string(setup) + "local r = (function() " + c.expr +
                        " end)() return r .. '|' .. table.concat(log, ';')";
    EXPECT_EQ(run(chunk), c.expected) << c.expr;
  }
  // The metamethod's first result is stored, whatever its type.
  EXPECT_EQ(run("local t = setmetatable({}, {__or = function() return 1, 2 end}) "
                "local x = t | t return x"),
            "1");
  // Only "__div" does not serve the integer division.
  EXPECT_EQ(run("local t = setmetatable({}, {__div = function() return 0 end}) return t \\ 2"),
            "error: t:1: attempt to perform arithmetic on local 't' (a table value)");
  // Metamethods of a type's shared metatable are found as in Lua 5.1.
  EXPECT_EQ(run("debug.setmetatable(nil, {__and = function(a, b) return 'nil-and' end}) "
                "local r = nil & 1 debug.setmetatable(nil, nil) return r"),
            "nil-and");
  // Numeral strings convert before any metamethod is looked for.
  EXPECT_EQ(run("getmetatable('').__or = function() return 'called' end return '1' | 2"), "3");
}

TEST_F(Lua, PrecompiledChunksKeepTheAddedInstructions) {
  EXPECT_EQ(NUM_OPCODES, 45);
  // Listed in opcode order starting at OP_POW. Precompiled chunks store opcode numbers, so moving
  // or inserting an instruction changes what existing chunks mean; the fixed numbers checked below
  // guard against that.
  const char *names[] = {"POW", "BOR", "BAND", "OP_BXOR", "BLSHFT", "BRSHFT", "BNOT", "INTDIV", "UNM"};
  for (int i = 0; i < 9; ++i)
    EXPECT_STREQ(luaP_opnames[OP_POW + i], names[i]);
  // The name table ends with a null entry just after the last opcode.
  EXPECT_EQ(luaP_opnames[NUM_OPCODES], nullptr);
  EXPECT_EQ(OP_BOR, 18);
  EXPECT_EQ(OP_VARARG, 44);

  std::string bytes = dump("local a, b = ... return a | b, a & b, a ^^ b, a << b, a >> b, ~a, a \\ b");
  // Fatal on failure, so that the header bytes below are not read from a string that is too short.
  ASSERT_GT(bytes.size(), 12u);
  // The hex escape stops at "L", which is not a hex digit, so this is the byte 0x1B followed by
  // "Lua".
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x1bLua"));
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 0x51);
  EXPECT_EQ(bytes[5], 0);
  // Calls the library loader directly, because vt_text_loadbuffer() refuses a buffer that starts
  // with this signature byte.
  ASSERT_EQ(luaL_loadbuffer(L_, bytes.data(), bytes.size(), "=bin"), 0);
  lua_pushnumber(L_, 13);
  lua_pushnumber(L_, 2);
  ASSERT_EQ(lua_pcall(L_, 2, 7, 0), 0) << lua_tostring(L_, -1);
  const double expected[] = {15, 0, 15, 52, 3, -14, 6};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(lua_tonumber(L_, -7 + i), expected[i]) << i;
  // Clears the seven results so that the next load starts on an empty stack.
  lua_settop(L_, 0);
  // A chunk reloaded from its dump dumps to the same bytes again.
  ASSERT_EQ(luaL_loadbuffer(L_, bytes.data(), bytes.size(), "=bin"), 0);
  lua_getglobal(L_, "string");
  lua_getfield(L_, -1, "dump");
  lua_pushvalue(L_, -3);
  ASSERT_EQ(lua_pcall(L_, 1, 1, 0), 0);
  size_t len = 0;
  const char *again = lua_tolstring(L_, -1, &len);
  EXPECT_EQ(std::string(again, len), bytes);
  lua_settop(L_, 0);
}

// Guards the standard behaviour that the added operators must leave alone. Scripts that catch
// their own error return the message as an ordinary value, so those rows lack the "error: "
// prefix.
TEST_F(Lua, ClassicScripts) {
  // Some results need a second look. Each loop pass has its own i, so the three closures give 1 +
  // 20 + 300 = 321. The constructor has 52 listed items plus three from the open call, hence
  // length 55. Yielding inside pcall is an error that pcall catches, so that coroutine runs to its
  // end in one resume and gives "trueend". 2^53 prints rounded to 14 digits. The pairs() row sums
  // its values because the order of traversal is not defined.
  const Case cases[] = {
      // closures and upvalues shared between functions
      {"local function counter() local n = 0 return function() n = n + 1 return n end, "
       "function() return n end end local inc, get = counter() inc() inc() return get()",
       "2"},
      {"local fs = {} for i = 1, 3 do fs[i] = function() return i end end "
       "return fs[1]() + fs[2]() * 10 + fs[3]() * 100",
       "321"},
      // varargs and select
      {"local function f(...) return select('#', ...), ... end "
       "local n, a, b = f(nil, 2, nil) return n .. tostring(a) .. b",
       "3nil2"},
      {"local function f(...) local t = {...} return #t end return f(1, 2, 3, 4)", "4"},
      // SETLIST: more than one flush, and an open call at the end
      {"local function three() return 1, 2, 3 end local t = {"
       "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,"
       "31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,three()} "
       "return #t .. ':' .. t[55]",
       "55:3"},
      // metatables
      {"local v = setmetatable({x = 1}, {__index = function(t, k) return k .. '!' end, "
       "__add = function(a, b) return 'add' end, __concat = function() return 'cat' end, "
       "__call = function(self, a) return a * 2 end, __eq = function() return true end}) "
       "return v.y .. (v + 1) .. (v .. 'z') .. v(21) .. tostring(v == setmetatable({}, getmetatable(v)))",
       "y!addcat42true"},
      {"local mt = {__lt = function(a, b) return a.v < b.v end, __le = function(a, b) return a.v <= b.v end} "
       "local a, b = setmetatable({v=1}, mt), setmetatable({v=2}, mt) "
       "return tostring(a < b) .. tostring(b <= a) .. tostring(a > b)",
       "truefalsefalse"},
      {"local log = {} local t = setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v * 2) end}) "
       "t.a = 5 return t.a",
       "10"},
      // coroutines
      {"local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
       "return co(1) + co(10)",
       "22"},
      {"local co = coroutine.create(function() error('boom') end) local ok, msg = coroutine.resume(co) "
       "return tostring(ok) .. ' ' .. msg .. ' ' .. coroutine.status(co)",
       "false t:1: boom dead"},
      {"local co = coroutine.create(function() pcall(coroutine.yield) return 'end' end) "
       "local ok, msg = coroutine.resume(co) return tostring(ok) .. tostring(msg)",
       "trueend"},
      {"return select(2, pcall(function() local t = setmetatable({}, {__index = function() "
       "coroutine.yield() end}) return coroutine.wrap(function() return t.x end)() end))",
       "t:1: attempt to yield across metamethod/C-call boundary"},
      // errors
      {"local ok, e = pcall(error, {code = 7}) return e.code", "7"},
      {"local ok, e = pcall(function() local t = nil; return t.x end) return e",
       "t:1: attempt to index local 't' (a nil value)"},
      {"local ok, e = pcall(function() return 1 < 'x' end) return e",
       "t:1: attempt to compare number with string"},
      {"local ok, e = pcall(function() return #5 end) return e",
       "t:1: attempt to get length of a number value"},
      {"local ok, e = pcall(function() return ('x')() end) return e",
       "t:1: attempt to call a string value"},
      {"local ok, e = pcall(function() for i = 1, 'x' do end end) return e",
       "t:1: 'for' limit must be a number"},
      // string library
      {"return (string.gsub('hello world', '(%w+)', '<%1>'))", "<hello> <world>"},
      {"return string.format('%5.2f|%d|%s|%q', 3.14159, 42, 'x', 'a\\nb')", " 3.14|42|x|\"a\\\nb\""},
      {"return table.concat({string.find('abc = 12', '(%a+)%s*=%s*(%d+)')}, ',')", "1,8,abc,12"},
      {"return ('x'):rep(3) .. #('abc'):upper()", "xxx3"},
      // numbers keep Lua 5.1's formatting and coercions
      {"return 10 / 4 .. ' ' .. 2^53 .. ' ' .. '10' + 5 .. ' ' .. 7 % -3", "2.5 9.007199254741e+15 15 -2"},
      {"local t = {} for i = 10, 1, -3 do t[#t+1] = i end return table.concat(t, ',')", "10,7,4,1"},
      {"local s = 0 for k, v in pairs({a = 1, b = 2, 3}) do s = s + v end return s", "6"},
      {"local a, b, c = (function() return 1, 2, 3 end)() return a + b + c", "6"},
      {"local x = 0 repeat local y = x x = x + 1 until y >= 3 return x", "4"},
      {"local x = 0 while true do x = x + 1 if x > 5 then break end end return x", "6"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(c.expr), c.expected) << c.expr;
}

TEST_F(Lua, TracebackNamesFunctionsAndLines) {
  // The parentheses around inner() matter: without them the return would be a tail call, and
  // outer's frame would be gone from the traceback. xpcall runs the handler before the stack
  // unwinds, so both frames are still there. outer is called from C and has no name at the call,
  // so it appears by its place, <t:2>.
  std::string out = run(
      "function inner() local x = nil return x.y end\n"
      "function outer() return (inner()) end\n"
      "local ok, tb = xpcall(outer, debug.traceback)\n"
      "return tb");
  EXPECT_NE(out.find("t:1: attempt to index local 'x' (a nil value)"), std::string::npos) << out;
  EXPECT_NE(out.find("stack traceback:"), std::string::npos) << out;
  EXPECT_NE(out.find("t:1: in function 'inner'"), std::string::npos) << out;
  EXPECT_NE(out.find("t:2: in function <t:2>"), std::string::npos) << out;
}

TEST_F(Lua, HooksSeeLinesOfTheAddedInstructions) {
  EXPECT_EQ(run("local lines = {} debug.sethook(function(e, l) lines[#lines + 1] = l end, 'l')\n"
                "local a = 1 | 2\n"
                "local b = a << 1\n"
                "debug.sethook()\n"
                "return table.concat(lines, ',') .. ':' .. b"),
            "2,3,4:6");
}

TEST_F(Lua, DebianTestScriptsRun) {
  std::filesystem::path dir =
      std::filesystem::path(VT_TEST_SOURCE_DIR) / "../../.deps/lua5.1/test";
  // The scripts are an optional dependency, so a missing directory skips the test and does not
  // fail it.
  if (!std::filesystem::exists(dir))
    GTEST_SKIP() << "Lua 5.1 test scripts not found in " << dir;
  // Scripts that run on their own without reading input; their output is
  // swallowed.
  const char *scripts[] = {"bisect.lua", "cf.lua",   "factorial.lua", "fibfor.lua",
                           "life.lua",   "sieve.lua", "sort.lua",     "hello.lua",
                           "trace-calls.lua", "trace-globals.lua", "env.lua", "fib.lua"};
  for (const char *name : scripts) {
    // Adds the script's name to any failure reported in this pass of the loop.
    SCOPED_TRACE(name);
    // Each script gets its own state, separate from the fixture's, so that globals or hooks it
    // changes cannot affect the next one.
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    // The standalone interpreter provides the arg table and luaL_openlibs does not, so an empty
    // one is supplied for scripts that look at their arguments.
    luaL_dostring(L, "print = function() end io.write = function() end arg = {}");
    std::string path = (dir / name).string();
    int rc = luaL_loadfile(L, path.c_str());
    if (rc == 0)
      rc = lua_pcall(L, 0, 0, 0);
    // rc and the message come from whichever step failed, loading or running. The text is copied
    // here because lua_close() frees the original.
    std::string err = rc == 0 ? "" : lua_tostring(L, -1);
    EXPECT_EQ(rc, 0) << err;
    lua_close(L);
  }
}

}  // namespace
