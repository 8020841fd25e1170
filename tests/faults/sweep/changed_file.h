// What the shim's other program does to a file that keg is moving into an archive: the bytes it
// appends to grow the file (a replacement is as long as the file was, all 'R'). Shared by the
// shim and the sweep, which must know what the file holds afterwards.
#pragma once

#define KEG_SWEEP_GROWN_TAIL "appended by another program while m ran\n"
