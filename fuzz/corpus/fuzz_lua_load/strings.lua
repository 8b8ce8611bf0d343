local s = "esc\065\n" --[==[ comment ]==] return s:rep(3)
