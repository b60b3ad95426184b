#include "sdk/core/NullCore.h"

namespace sdk {

NullCore::~NullCore() = default;

}  // namespace sdk
