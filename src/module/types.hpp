#pragma once

#include "python/py_ref.hpp"

namespace nanpunch::binding {

// The class objects, created from their type specs on first use and kept for
// the life of the process. Borrowed references; null with an error set.
PyTypeObject* mar_type();
PyTypeObject* mnar_type();

}  // namespace nanpunch::binding
