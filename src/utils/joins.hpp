#pragma once
// left_join: for each left record, in order, the left record overlaid by the first right
// record with the same value under `on`.
