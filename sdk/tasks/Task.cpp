#include "sdk/tasks/Task.h"

namespace sdk {

// Out of line so that the class's type information lives in one object file; the core finds tasks
// by their dynamic type.
Task::~Task() = default;

}  // namespace sdk
