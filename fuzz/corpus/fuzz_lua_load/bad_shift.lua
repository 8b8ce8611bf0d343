x = a <<= b
