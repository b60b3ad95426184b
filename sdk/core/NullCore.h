#pragma once
// The object the core holder holds while the library is not initialised: every operation answers
// "not initialised" (100) or an empty value, and changes nothing.
#include "sdk/core/ICore.h"

namespace sdk {

class NullCore : public ICore {
  public:
    NullCore() = default;
    ~NullCore() override;
};

}  // namespace sdk
