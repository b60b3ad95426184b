/* The public header as a C99 game sees it. Built with -std=c99 -pedantic and all warnings as errors;
 * the layout checks below fail the compilation when C lays out a public record differently. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "OrlixPCSDK.h"
#include "public_header_layout.h"

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* C99 has no _Static_assert: an array of negative size stops the compilation instead. */
#define ORLIX_RECORD(type, size) typedef char orlix_size_##type[(sizeof(type) == (size)) ? 1 : -1];
#define ORLIX_FIELD(type, field, off) \
    typedef char orlix_offset_##type##_##field[(offsetof(type, field) == (off)) ? 1 : -1];
#define ORLIX_NESTED(type, outer, inner, off) \
    typedef char orlix_offset_##type##_##outer##_##inner[(offsetof(type, outer.inner) == (off)) ? 1 : -1];
#include "PublicRecordLayout.def"
#undef ORLIX_RECORD
#undef ORLIX_FIELD
#undef ORLIX_NESTED
#endif

#define ORLIX_RECORD(type, size) {#type, "", sizeof(type), (size)},
#define ORLIX_FIELD(type, field, off) {#type, #field, offsetof(type, field), (off)},
#define ORLIX_NESTED(type, outer, inner, off) {#type, #outer "." #inner, offsetof(type, outer.inner), (off)},
const OrlixLayoutEntry orlix_c_layout[] = {
#include "PublicRecordLayout.def"
};
#undef ORLIX_RECORD
#undef ORLIX_FIELD
#undef ORLIX_NESTED
const size_t orlix_c_layout_count = sizeof(orlix_c_layout) / sizeof(orlix_c_layout[0]);

/* A C game fills the table with plain functions. */
static void onError(OrlixPCError error) { (void)error; }
static void onInitComplete(void) {}
static void onGetRank(int size, OrlixPCRank* ranks, unsigned int totalCount) {
    (void)size;
    (void)ranks;
    (void)totalCount;
}
static void onConfirmPurchase(int size, OrlixPCPurchaseProduct* products, bool status, const char* shopKey) {
    (void)size;
    (void)products;
    (void)status;
    (void)shopKey;
}

void orlix_c_fill_callbacks(OrlixPCCallback* callback) {
    OrlixPCCallback table;
    memset(&table, 0, sizeof table);
    table.OnError = onError;
    table.OnInitComplete = onInitComplete;
    table.OnGetRank = onGetRank;
    table.OnConfirmPurchase = onConfirmPurchase;
    *callback = table;
}
