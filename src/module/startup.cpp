// The start-up sequence. Each step binds its names as module globals before
// the next begins, so vars(Keltra) shows the documented order; a failing step
// stops the import with its error under the frame "init Keltra".
#include "module/startup.hpp"

#include "bindings/crypto/crypto_classes.hpp"
#include "bindings/crypto/functions.hpp"
#include "bindings/crypto/public_key_object.hpp"
#include "bindings/records/record_classes.hpp"
#include "http/http_exchange.hpp"
#include "module/example_config.hpp"
#include "operations/functions.hpp"
#include "state/global.hpp"
#include "state/state.hpp"
#include "transport/functions.hpp"

namespace keltra {

namespace {

// PyModule_AddObjectRef takes a reference of its own and does not steal the one passed, so value
// still releases its reference on return.
void bind(PyObject* module, const char* name, py::Ref value) {
    py::require_status(PyModule_AddObjectRef(module, name, value.get()));
}

// loguru names a record after its caller's frame (its globals' __name__, its
// function and line), so the failure records are written from a frame of the
// module's own: name "Keltra", function "__kt_post". logger.disable("Keltra")
// then silences them as it does any library's.
constexpr char kLogErrorSource[] =
    "def __kt_post(logger, text):\n"
    "    logger.error(text)\n";

// Runs the source once in a private globals dictionary and returns the function it defines as a
// new reference. The function keeps that dictionary alive after the local reference is gone.
PyObject* make_log_error() {
    py::Ref globals = py::require(PyDict_New());
    py::Ref name = py::require(PyUnicode_FromString("Keltra"));
    py::require_status(PyDict_SetItemString(globals.get(), "__name__", name.get()));
    // Code run in a hand-made globals dictionary needs its builtins; PyEval_GetBuiltins returns a
    // borrowed reference, which the dictionary then holds for itself.
    py::require_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    py::Ref code = py::require(Py_CompileString(kLogErrorSource, "Keltra", Py_file_input));
    py::require(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* function = PyDict_GetItemString(globals.get(), "__kt_post");
    // PyDict_GetItemString gives null without setting an exception when the key is absent, so one
    // is raised here.
    if (function == nullptr) {
        py::raise(PyExc_SystemError, "the log function was not defined");
    }
    // The lookup's reference is borrowed from globals, so a new one is taken before globals is
    // released.
    return py::Ref::borrow(function).release();
}

// What the module keeps for its whole life; nothing of it is bound.
void prepare_state(PyObject* module) {
    // Each release() hands a reference to the state as soon as it exists. If a later step throws,
    // the objects already stored are still reached by for_each_object in module.cpp, which skips
    // null fields when it traverses and clears the rest.
    ModuleState& state = state_of(module);
#define KELTRA_INTERN_NAME(field, text) \
    state.names.field = py::require(PyUnicode_InternFromString(text)).release();
    KELTRA_NAMES(KELTRA_INTERN_NAME)
#undef KELTRA_INTERN_NAME
    state.algorithms = new crypto::Algorithms();
    if (!http::global_init()) {
        py::raise(PyExc_ImportError, "libcurl could not be initialised");
    }
    // Set only after global_init succeeded, because free_module uses this flag to decide whether
    // global_cleanup is due. The pool is created after libcurl's set-up and deleted before its
    // clean-up.
    state.http_initialised = true;
    state.channels = new http::ChannelPool();
    state.key_type = py::require(bindings::make_public_key_type(module)).release();
    state.default_key = py::require(PyUnicode_FromString(KELTRA_AES_DEFAULT_KEY)).release();
    state.default_iv = py::require(PyBytes_FromString(KELTRA_AES_DEFAULT_IV)).release();
    state.log_error = make_log_error();
}

void import_host_packages(PyObject* module) {
    bind(module, "json", py::require(PyImport_ImportModule("json")));
    bind(module, "traceback", py::require(PyImport_ImportModule("traceback")));
    // loguru itself is not bound; only its logger becomes a module global.
    py::Ref loguru = py::require(PyImport_ImportModule("loguru"));
    bind(module, "logger", py::require(PyObject_GetAttrString(loguru.get(), "logger")));
}

void bind_rsa_api_list(PyObject* module) {
    bind(module, "rsa_api_list", py::require(Py_BuildValue("[ss]", "GetToken", "UserLogin")));
}

void create_classes(PyObject* module) {
    using Maker = PyObject* (*)(PyObject*);
    // The array's order is the order in which the class names appear in the module, so moving an
    // entry changes what vars(Keltra) shows.
    static constexpr std::pair<const char*, Maker> kClasses[] = {
        {"softPara", bindings::make_soft_para_type}, {"soft", bindings::make_soft_type},
        {"fast", bindings::make_fast_type},          {"user", bindings::make_user_type},
        {"errorMsg", bindings::make_error_msg_type}, {"RSAUtil", bindings::make_rsa_util_type},
        {"AESUtil", bindings::make_aes_util_type},
    };
    for (const auto& [name, make] : kClasses) {
        py::Ref type = py::require(make(module));
        // Plain classes without a docstring show __doc__ as None.
        py::require_status(PyObject_SetAttrString(type.get(), "__doc__", Py_None));
        bind(module, name, std::move(type));
    }
}

// Calls each class without arguments and binds the result, so g_soft becomes soft(). The classes
// are fetched back from the module by name, which is why create_classes must have run.
void create_shared_instances(PyObject* module) {
    static constexpr std::pair<const char*, const char*> kInstances[] = {
        {"g_soft", "soft"},      {"g_softPara", "softPara"}, {"g_user", "user"},
        {"aes_util", "AESUtil"}, {"rsa_util", "RSAUtil"},
    };
    for (const auto& [name, class_name] : kInstances) {
        py::Ref type = py::require(PyObject_GetAttrString(module, class_name));
        bind(module, name, py::call(type.get()));
    }
}

// Makes each table entry a builtin function with the module as its self. That is how an operation
// receives the module argument it passes to state_of and global.
void bind_functions(PyObject* module) {
    const py::FunctionTable tables[] = {
        bindings::functions(),
        transport::functions(),
        operations::functions(),
    };
    py::Ref module_name = py::require(PyModule_GetNameObject(module));
    for (const py::FunctionTable& table : tables) {
        for (PyMethodDef* definition : table) {
            // PyCFunction_NewEx keeps the pointer to the definition instead of copying it, so the
            // definitions must outlive the functions; the operations' own have static storage.
            bind(module, definition->ml_name,
                 py::require(PyCFunction_NewEx(definition, module, module_name.get())));
        }
    }
}

void bind_example_configuration(PyObject* module) {
    py::Ref public_key = py::require(PyUnicode_FromString(kExamplePublicKey));
    // bind consumes a Ref, so it gets a copy and public_key stays usable for the dictionary below.
    // PUBLIC and CryptoKeyPublic start as the same string object, but rebinding PUBLIC later
    // leaves app_config unchanged.
    bind(module, "PUBLIC", public_key.copy());
    py::Ref config = py::require(PyDict_New());
    py::Ref url = py::require(PyUnicode_FromString(kExampleServiceUrl));
    py::Ref mode = py::require(PyLong_FromLong(kExampleCryptoType));
    py::require_status(PyDict_SetItemString(config.get(), "AppWeb", url.get()));
    py::require_status(PyDict_SetItemString(config.get(), "CryptoKeyPublic", public_key.get()));
    py::require_status(PyDict_SetItemString(config.get(), "CryptoType", mode.get()));
    bind(module, "app_config", std::move(config));
    bind(module, "super_password", py::require(PyUnicode_FromString(kInitialSuperPassword)));
}

// Run as the main program: start the session from the example configuration
// and print the heartbeat's pair.
void run_as_main_program(PyObject* module) {
    py::Ref name = py::require(PyModule_GetNameObject(module));
    // The comparison returns 0 for equal strings, so an ordinary import leaves here without
    // starting a session.
    if (PyUnicode_CompareWithASCIIString(name.get(), "__main__") != 0) {
        return;
    }
    const Names& names = state_of(module).names;
    py::Ref initialise = global(module, names.initialise);
    py::Ref config = global(module, names.app_config);
    // The session is initialised from app_config before the heartbeat is sent; an exception from
    // either call fails the execution step.
    py::call(initialise.get(), config.get());
    py::Ref heart_beat = global(module, names.kt_heart_beat);
    py::Ref pair = py::call(heart_beat.get());
    // A borrowed reference, used at once and not released here.
    PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    if (print == nullptr) {
        py::raise(PyExc_RuntimeError, "builtins.print is missing");
    }
    py::call(print, pair.get());
}

}  // namespace

// The Py_mod_exec slot expects 0 on success and -1 with an exception set on failure. The order
// matters: the state comes first because later steps and the bound functions read it, instances
// need their classes, and the main-program run comes last because it looks up functions and
// app_config among the module's globals.
int exec_module(PyObject* module) {
    return py::guarded_status("init Keltra", [&] {
        prepare_state(module);
        import_host_packages(module);
        bind_rsa_api_list(module);
        create_classes(module);
        create_shared_instances(module);
        bind_functions(module);
        bind_example_configuration(module);
        run_as_main_program(module);
    });
}

}  // namespace keltra
