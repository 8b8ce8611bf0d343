local x = 5 | 3 & ~2 ^^ 1 << 4 >> 2
return x \ 2, x != 1
