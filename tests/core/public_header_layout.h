/* What the C check hands to the C++ test: one entry per record size and per field offset. */
#ifndef ORLIX_TESTS_PUBLIC_HEADER_LAYOUT_H
#define ORLIX_TESTS_PUBLIC_HEADER_LAYOUT_H

#include <stddef.h>

#include "OrlixPCSDK.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrlixLayoutEntry {
    const char* record;
    const char* field; /* "" for the record's size */
    size_t actual;
    size_t expected;
} OrlixLayoutEntry;

extern const OrlixLayoutEntry orlix_c_layout[];
extern const size_t orlix_c_layout_count;

void orlix_c_fill_callbacks(OrlixPCCallback* callback);

#ifdef __cplusplus
}
#endif

#endif
