// The operations' function table. Its order is the order of the module's
// names (vars(Keltra)), which hosts can see: a new operation goes at the end.
#include "operations/functions.hpp"

namespace keltra::operations {

// Each defined beside its operation.
extern PyMethodDef kt_init_def;
extern PyMethodDef kt_register_def;
extern PyMethodDef kt_heart_beat_def;
extern PyMethodDef kt_user_login_def;
extern PyMethodDef log_out_def;
extern PyMethodDef announcement_def;
extern PyMethodDef kt_login_state_def;
extern PyMethodDef version_check_def;
extern PyMethodDef download_address_def;
extern PyMethodDef change_password_def;
extern PyMethodDef initialise_def;

py::FunctionTable functions() {
    static PyMethodDef* const kFunctions[] = {
        &kt_init_def,          &kt_register_def,     &kt_heart_beat_def,  &kt_user_login_def,
        &log_out_def,          &announcement_def,    &kt_login_state_def, &version_check_def,
        &download_address_def, &change_password_def, &initialise_def,
    };
    return kFunctions;
}

}  // namespace keltra::operations
