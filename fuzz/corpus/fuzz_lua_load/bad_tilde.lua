z = x ~ = y
