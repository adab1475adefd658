// Casting helpers for method tables.
#pragma once

#include "py/python.hpp"

// Any entry-point signature to the PyCFunction that PyMethodDef stores.
#define KELTRA_METHOD(function) \
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))
