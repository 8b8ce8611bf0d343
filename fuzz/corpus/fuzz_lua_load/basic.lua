function f(...) local t = {...}; for i, v in ipairs(t) do t[i] = v .. "x" end return #t end
return f(1, 2, [[long
string]])
