// The transport's function table, in the module's order.
#include "transport/functions.hpp"

namespace keltra::transport {

extern PyMethodDef kt_post_def;  // transport/kt_post.cpp

py::FunctionTable functions() {
    static PyMethodDef* const kFunctions[] = {&kt_post_def};
    return kFunctions;
}

}  // namespace keltra::transport
