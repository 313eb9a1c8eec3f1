/*
 * Caps glibc malloc arenas and turns off fast bins; false if either setting is refused.
 */
#include "platform/heap_arenas.h"

#include <malloc.h>

bool LimitHeapArenas(int arenas)
{
    return arenas > 0 && ::mallopt(M_ARENA_MAX, arenas) == 1 && ::mallopt(M_MXFAST, 0) == 1;
}
