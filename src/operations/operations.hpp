// The service operations as module functions.
#pragma once

#include "py/python.hpp"

namespace keltra::operations {

// Declares the PyMethodDef entries of the operations, among them kt_init_def and initialise_def
// from session_start.cpp. Function objects keep pointing at their entry, so each needs static
// storage.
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

}  // namespace keltra::operations
