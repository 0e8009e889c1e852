// GCC's runtime header defines object_getClass inline by reading the object's first member, which
// clang's Objective-C++ with an ARC-capable runtime refuses for `id`. Its definition is renamed to
// take the struct it reads, and object_getClass itself is only declared: the compile check never
// links, and Apple's runtime declares the function the same way.
#pragma once
#define object_getClass(ignored) dz_check_gcc_object_getClass(struct objc_object* object)
#include_next <objc/runtime.h>
#undef object_getClass
extern "C" Class object_getClass(id object);
