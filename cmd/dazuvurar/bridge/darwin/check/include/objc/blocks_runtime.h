// GNUstep's headers take the blocks runtime from this header of the runtime they were built for;
// the compile check gets the same declarations from the blocks runtime package.
#pragma once
#include <Block.h>
