#pragma once
// chunker: the consecutive slices of a list beginning at 0, size, 2 x size..., each of at
// most `size` elements, produced lazily in order. An empty list yields nothing.
