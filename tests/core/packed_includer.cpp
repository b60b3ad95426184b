// Includes the public header the way a game with its own packing might: with a 1-byte packing in
// effect. The header must set its own packing, so the layout comes out the same.
#include <cstddef>

#pragma pack(push, 1)
#include "OrlixPCSDK.h"
#pragma pack(pop)

#include "public_header_layout.h"

#define ORLIX_RECORD(type, size) {#type, "", sizeof(type), (size)},
#define ORLIX_FIELD(type, field, off) {#type, #field, offsetof(type, field), (off)},
#define ORLIX_NESTED(type, outer, inner, off) {#type, #outer "." #inner, offsetof(type, outer.inner), (off)},
extern const OrlixLayoutEntry orlixPack1Layout[] = {
#include "PublicRecordLayout.def"
};
extern const std::size_t orlixPack1LayoutCount = sizeof(orlixPack1Layout) / sizeof(orlixPack1Layout[0]);
